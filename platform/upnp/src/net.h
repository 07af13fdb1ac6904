// What the device host and the control point share on the network: Asio and Beast, and the
// limit of the headers they read from a peer (soap.h has the bodies').
#pragma once

#include <cstddef>
#include <utility>  // before Asio, whose awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace soundry::upnp::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

}  // namespace soundry::upnp::net
