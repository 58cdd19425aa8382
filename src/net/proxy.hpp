// Turning a proxy description into a Dialer.
#pragma once

#include <boost/url/url_view.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/dialer.hpp"

namespace hb::net {

// A SOCKS5 dialer for a "socks5://" or "socks://" URL, reaching the proxy
// through `forward`. User information becomes the credentials; the port
// defaults to 1080. nullopt stands for a missing URL.
std::pair<DialerPtr, Error> FromURL(const std::optional<boost::urls::url_view>& u, DialerPtr forward);

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(std::string_view)>;

// The proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (first usable one),
// behind the NO_PROXY rules; the direct dialer itself when none applies.
DialerPtr FromEnvironment();
DialerPtr FromEnvironment(const Getenv& getenv);

}  // namespace hb::net
