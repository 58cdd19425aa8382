// The option registry. A program declares named, typed options bound to its
// own variables; Parse fills them from the command line, the environment, JSON
// configuration files and the parameter store, highest precedence first, and
// remembers which source set each option. Settings from the service's API
// are applied afterwards by the program with SetMultipleWithSource and rank
// below all of those.
//
// Not safe for concurrent use: everything runs on the start-up task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "config/parameter_store.hpp"
#include "config/value.hpp"

namespace hb::config {

// Names of the sources, as recorded per option and reported with the
// configuration.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgFile = "cfgfile";
inline constexpr const char* kSourceAWSPS = "awsps";
inline constexpr const char* kSourceAPI = "api";

// One declared option.
struct Flag {
  std::string Name;
  std::string Usage;
  std::shared_ptr<hb::config::Value> Value;
  std::string DefValue;  // the text form when it was declared
};

// A declaration for AddMultiple.
struct Option {
  std::string Usage;
  hb::config::VarPtr VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

struct CurrentOption {
  std::string Value;   // current text form
  std::string Source;  // empty when no source set it
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  std::string Name;
  hb::config::Version Version;
  std::string Synopsis;
  // Comma-separated configuration files; the variable of "config-file". A
  // value placed here before Init is that option's default.
  std::string ConfigFile;
  // Prefix of the environment variables that set options, without the "_".
  std::string EnvPrefix;
  // Comma-separated parameter-store path prefixes; "parameter-store-prefix".
  std::string ParameterStorePrefix;
  std::string BuildVersion;

  // The process-dependent parts, replaceable so that tests can run every path.
  // The environment as NAME=value entries; unset means the process's own.
  std::optional<std::vector<std::string>> Environ;
  // Where "version", "build-version", help and usage output go.
  std::ostream* Out;
  // Ends the process after "version", "build-version" and help. Should it
  // return, Parse returns success at once.
  std::function<void(int status)> Exit;
  // Creates the parameter-store client when a prefix is given. None installed
  // means no client can be made.
  ParameterStoreClientFactory NewParameterStoreClient;

  Config();
  ~Config();
  // Value objects of the built-in options point into the registry.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Registers the built-in options the first time; always starts with empty
  // records of sources and bundle selections.
  void Init();

  // Declares an option bound to var; the variable's current value is the
  // default. Accepts bool, int, unsigned, 64-bit integers, double,
  // std::string, Version, std::chrono::nanoseconds, enums stored as one of
  // those integers, and any Value object (bound as it is, not copied). Any
  // other type throws std::logic_error("variable type not supported for
  // option <name>").
  template <class T>
  void Add(T& var, const std::string& name, const std::string& usage) {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, VarPtr>) {
      addBound(var.Bind(), name, usage);
    } else {
      addBound(detail::BindVariable(&var), name, usage);
    }
  }
  void Add(const VarPtr& var, const std::string& name, const std::string& usage) {
    addBound(var.Bind(), name, usage);
  }
  void AddMultiple(const Options& options);
  void Hide(const std::vector<std::string>& names);
  void Sensitive(const std::vector<std::string>& names);

  // Reads every source. argv[0] is skipped; the options given there are
  // recorded with the source "cmdline".
  hb::Error ParseCommandLine(int argc, char** argv);
  // The same with an explicit argument list, recorded as "args".
  hb::Error Parse(std::vector<std::string> args);

  // Environment entries "<EnvPrefix>_NAME=value" as option settings:
  // "HB_LOG_MAX_SIZE=5" gives "log-max-size" = "5".
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Applies settings that rank below every source Parse reads: options
  // already set keep their value. Unknown names and rejected values are
  // dropped.
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& settings);
  void SetMultiple(const std::map<std::string, std::string>& settings);

  // Every declared option, hidden ones included.
  CurrentOptions CurrentConfig();

  // The usage text with default and current values, written to Out.
  void Usage(bool showHidden);
  // The usage as JSON and a newline, written to Out.
  void UsageJSON(bool withScopes, bool indented);
  // The JSON document with every option and its scope.
  std::string MarshalJSON();

  // The option set's own operations.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  void BoolVar(bool& var, const std::string& name, bool def, const std::string& usage);
  int* Int(const std::string& name, int def, const std::string& usage);
  void IntVar(int& var, const std::string& name, int def, const std::string& usage);
  std::int64_t* Int64(const std::string& name, std::int64_t def, const std::string& usage);
  void Int64Var(std::int64_t& var, const std::string& name, std::int64_t def, const std::string& usage);
  unsigned* Uint(const std::string& name, unsigned def, const std::string& usage);
  void UintVar(unsigned& var, const std::string& name, unsigned def, const std::string& usage);
  std::uint64_t* Uint64(const std::string& name, std::uint64_t def, const std::string& usage);
  void Uint64Var(std::uint64_t& var, const std::string& name, std::uint64_t def, const std::string& usage);
  double* Float64(const std::string& name, double def, const std::string& usage);
  void Float64Var(double& var, const std::string& name, double def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  void StringVar(std::string& var, const std::string& name, const std::string& def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     const std::string& usage);
  void DurationVar(std::chrono::nanoseconds& var, const std::string& name, std::chrono::nanoseconds def,
                   const std::string& usage);
  void Var(hb::config::Value& value, const std::string& name, const std::string& usage);

  // The declared option of that name, or null.
  const Flag* Lookup(const std::string& name) const;
  // Sets an option by name and marks it set, without recording a source.
  // Fails with "no such flag -<name>" or the value's own message.
  hb::Error Set(const std::string& name, const std::string& value);
  // Whether a source (or Set) has given the option a value.
  bool IsSet(const std::string& name) const;
  // The source recorded for the option; empty when none.
  std::string Source(const std::string& name) const;
  // The options that are set / all declared options, in lexical order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The arguments left over after the command line.
  const std::vector<std::string>& Args() const;
  std::size_t NArg() const { return Args().size(); }
  std::string Arg(std::size_t i) const;

  // Reads the parameter store under the comma-separated prefixes with the
  // client Parse created. Fails with "failed to create ssm client" when there
  // is none and prefixes is not empty.
  std::pair<std::map<std::string, std::string>, hb::Error> ReadParameterStore(const std::string& prefixes);

 private:
  struct OptionSet;

  void ensureOptionSet();
  void addBound(std::shared_ptr<hb::config::Value> value, const std::string& name, const std::string& usage);
  template <class T>
  T* ownNew(T def) {
    auto p = std::make_shared<T>(def);
    owned_.push_back(p);
    return p.get();
  }
  hb::Error parse(const std::vector<std::string>& args, const std::string& source);
  hb::Error parseArgs(const std::vector<std::string>& args);
  hb::Error parseOne(std::vector<std::string>& rest, bool& more);
  hb::Error collectBundles(const std::vector<std::string>& args, const std::string& source);
  void collect(const std::string& source, std::set<std::string>& collected);
  hb::Error applyWithSource(const std::map<std::string, std::string>& settings, const std::string& source);
  hb::Error readConfigFiles();
  hb::Error createParameterStoreClient();
  std::vector<std::string> environment() const;
  bool isHidden(const std::string& name) const;
  std::string usageJSON(bool withScopes, bool indented);

  std::unique_ptr<OptionSet> set_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStoreClient> psClient_;
  std::vector<std::shared_ptr<void>> owned_;  // variables of Bool(), Int() ...

  // Variables of the built-in switches; "h" shares "help"'s.
  bool showVersion_ = false;
  bool showBuildVersion_ = false;
  bool showHelp_ = false;
  bool showHelpJSON_ = false;
};

}  // namespace hb::config
