#include "util/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>

namespace md {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int NewEventFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "eventfd");
  }
  return fd;
}

// Whether the calling thread is the one running the context of `ex` now.
bool RunsHere(const asio::any_io_executor& ex) {
  using Inner = asio::io_context::executor_type;
  if (const auto* e = ex.target<Inner>()) return e->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<Inner>>()) {
    return s->get_inner_executor().running_in_this_thread();
  }
  return false;
}

}  // namespace

Inbox::Inbox(asio::execution_context& ctx)
    : service(ctx), fd_(NewEventFd()), wake_(static_cast<asio::io_context&>(ctx), fd_) {
  Wait();
}

Inbox::~Inbox() = default;

Inbox* Inbox::Of(asio::execution_context& ctx) {
  return asio::has_service<Inbox>(ctx) ? &asio::use_service<Inbox>(ctx) : nullptr;
}

void Inbox::Post(Work work) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;  // the context is gone: `work` is dropped here
  }
  queue_.push_back(std::move(work));
  if (!woken_) {
    woken_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
}

void Inbox::Wait() {
  wake_.async_wait(asio::posix::descriptor_base::wait_read,
                   [this](const boost::system::error_code& ec) {
                     if (!ec) Drain();
                   });
}

void Inbox::Drain() {
  std::vector<Work> batch;
  {
    std::lock_guard lock(mu_);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    woken_ = false;
    batch.swap(queue_);
  }
  Wait();
  // A handler that throws ends the context's run() as any handler does; the ones after it stay
  // queued for the next run.
  std::size_t next = 0;
  struct Requeue {
    Inbox& inbox;
    std::vector<Work>& batch;
    std::size_t& next;
    ~Requeue() {
      if (next == batch.size()) return;
      std::lock_guard lock(inbox.mu_);
      inbox.queue_.insert(inbox.queue_.begin(), std::make_move_iterator(batch.begin() + next),
                          std::make_move_iterator(batch.end()));
      if (!inbox.woken_) {
        inbox.woken_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(inbox.fd_, &one, sizeof one);
      }
    }
  } requeue{*this, batch, next};
  while (next < batch.size()) {
    Work work = std::move(batch[next++]);
    std::move(work)();
  }
}

void Inbox::Resolve(std::string host, std::string port,
                    asio::any_completion_handler<Resolved> done) {
  asio::io_context* beside = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || no_lookups_) return;
    if (!beside_) {
      beside_ = std::make_unique<asio::io_context>(1);
      keep_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          beside_->get_executor());
      beside_thread_ = std::thread([ctx = beside_.get()] { ctx->run(); });
    }
    beside = beside_.get();
  }
  asio::post(*beside, [this, beside, host = std::move(host), port = std::move(port),
                       done = std::move(done)]() mutable {
    tcp::resolver resolver(*beside);
    boost::system::error_code ec;
    auto found = resolver.resolve(host, port, ec);
    Post([this, done = std::move(done), ec, found = std::move(found)]() mutable {
      const auto ex = asio::get_associated_executor(done, wake_.get_executor());
      asio::dispatch(ex, asio::append(std::move(done), ec, std::move(found)));
    });
  });
}

void Inbox::shutdown() {
  // A lookup under way finishes and queues its answer first; those not yet started are dropped
  // with the side context, on this thread.
  std::unique_ptr<asio::io_context> beside;
  std::thread beside_thread;
  {
    std::lock_guard lock(mu_);
    no_lookups_ = true;
    keep_.reset();
    if (beside_) beside_->stop();
    beside = std::move(beside_);
    beside_thread = std::move(beside_thread_);
  }
  if (beside_thread.joinable()) beside_thread.join();
  beside.reset();
  std::vector<Work> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  drop.swap(queue_);
}

void PostToContext(const asio::any_io_executor& ex, Inbox::Work fn) {
  if (!RunsHere(ex)) {
    if (Inbox* inbox = Inbox::Of(asio::query(ex, asio::execution::context))) {
      inbox->Post([ex, fn = std::move(fn)]() mutable { asio::dispatch(ex, std::move(fn)); });
      return;
    }
  }
  asio::post(ex, std::move(fn));
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> ResolveName(
    std::string host, std::string port) {
  const auto ex = co_await asio::this_coro::executor;
  Inbox* inbox = Inbox::Of(asio::query(ex, asio::execution::context));
  if (inbox == nullptr) {
    tcp::resolver resolver(ex);
    co_return co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  }
  co_return co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                          Inbox::Resolved>(
      [inbox](auto handler, std::string h, std::string p) {
        inbox->Resolve(std::move(h), std::move(p), std::move(handler));
      },
      asio::as_tuple(asio::use_awaitable), std::move(host), std::move(port));
}

}  // namespace md
