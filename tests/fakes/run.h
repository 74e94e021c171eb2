#pragma once
// Running coroutines to their end in tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace md::fakes {

// Stores the awaitable's value: co_spawn then needs no default-constructible result.
template <class T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// Runs `task` on a fresh io_context until it and everything it left running have ended, and
// returns its value; an exception escaping the task is rethrown.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, Into(std::move(task), &out), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void RunSync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// Runs the test's `ioc` until `task` has ended; tasks it spawned go on at the next run.
template <class T>
T RunOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ioc, Into(std::move(task), &out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace md::fakes
