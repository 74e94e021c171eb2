#pragma once
// Runs the test's io_context until an awaitable completes (tasks it spawned go on at the next run).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace md::testing {

template <class T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

template <class T>
T RunOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ioc, Into(std::move(aw), &out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace md::testing
