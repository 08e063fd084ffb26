// Test support: runs one coroutine on an io_context that other threads run, from a plain test
// body, and waits for its result (its exception is rethrown here).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace velk::testsupport {

template <class T>
T Await(boost::asio::io_context& ioc, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future).get();
}

}  // namespace velk::testsupport
