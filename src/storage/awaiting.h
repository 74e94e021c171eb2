#pragma once
// The names the store client's coroutines share: the Asio and Beast namespaces and the completion
// token of every awaited operation, which hands back the error code with the result instead of
// throwing it. Internal to src/storage; included by .cc files only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::beast::http {}  // namespace boost::beast::http

namespace md::storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace md::storage
