// The parameter store as a configuration source: the client seam the cloud
// code implements, and the reader that turns parameters under a list of path
// prefixes into option settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hb::config {

struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

// One reply page. An absent parameter is an entry the service left empty.
struct ParametersPage {
  std::vector<std::optional<Parameter>> Parameters;
  std::optional<std::string> NextToken;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // The parameters directly under path (one level, no recursion, default page
  // size), delivered decrypted. nextToken is absent on the first request of a
  // path. A reply without content is an empty optional with no error.
  virtual std::pair<std::optional<ParametersPage>, hb::Error> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& nextToken) = 0;
};

// Creates the client with the platform's default region and credentials. A
// null client without an error counts as a failure too.
using ParameterStoreClientFactory =
    std::function<std::pair<std::unique_ptr<ParameterStoreClient>, hb::Error>()>;

// Reads the settings under each prefix of the comma-separated list; for each
// option name the first value found wins. On an error the settings gathered
// so far are returned with it.
std::pair<std::map<std::string, std::string>, hb::Error> ReadParameterStore(ParameterStoreClient& client,
                                                                            const std::string& prefixes);

}  // namespace hb::config
