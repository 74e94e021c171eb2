#include "http/parking_lot.h"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <optional>
#include <vector>

namespace md::http {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using Clock = std::chrono::steady_clock;

namespace {

// Allocates a parked connection's wait at its own size. Asio's default recycles the context
// thread's last freed handler block, which is sized for the request just served (several times a
// wait): every idle connection would keep one.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

using ParkedList =
    bi::list<PlainConnection,
             bi::member_hook<PlainConnection, bi::list_member_hook<>, &PlainConnection::hook>,
             bi::constant_time_size<false>>;

// The lot of one context: one queue per idle limit in use, each in parking order and so in
// deadline order; one timer for the earliest deadline. Touched only by its context's thread.
class ParkingLot final : public asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  inline static asio::execution_context::id id;

  explicit ParkingLot(asio::execution_context& ctx) : service(ctx) {}
  ~ParkingLot() override = default;

  void Add(PlainConnection& c, WakeFunction wake, const asio::io_context::executor_type& exec,
           Clock::time_point idle_since) {
    wake_ = wake;
    Queue& q = QueueFor(c.shared->limits.idle_timeout);
    c.deadline = idle_since + q.idle_limit;
    q.list.push_back(c);
    if (!timer_) timer_.emplace(exec);
    if (!armed_ || c.deadline < armed_for_) Arm(c.deadline);
  }

  // Takes back a connection whose wait ended: to be woken, or (when its wait failed, or the lot
  // closed it) freed by the caller.
  void Take(std::unique_ptr<PlainConnection> c, const boost::system::error_code& ec) {
    if (!c->socket.is_open()) return;  // closed by the lot, and out of its queues already
    auto& list = QueueFor(c->shared->limits.idle_timeout).list;
    list.erase(list.iterator_to(*c));
    if (!ec) wake_(std::move(c));
  }

  void Close(const SessionShared* of, bool all) {
    for (auto& q : queues_) {
      for (auto it = q->list.begin(); it != q->list.end();) {
        PlainConnection& c = *it;
        boost::system::error_code ec;
        if (c.shared.get() != of || (!all && c.socket.available(ec) != 0 && !ec)) {
          ++it;
          continue;
        }
        it = q->list.erase(it);
        c.socket.close(ec);
      }
    }
  }

 private:
  struct Queue {
    Clock::duration idle_limit;
    ParkedList list;
  };

  Queue& QueueFor(Clock::duration idle_limit) {
    for (auto& q : queues_) {
      if (q->idle_limit == idle_limit) return *q;
    }
    queues_.push_back(std::make_unique<Queue>());
    queues_.back()->idle_limit = idle_limit;
    return *queues_.back();
  }

  void Arm(Clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    timer_->expires_at(when);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed or shut down
      armed_ = false;
      Sweep();
    });
  }

  // Closes the connections past their deadline; their waits end and free them.
  void Sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& q : queues_) {
      while (!q->list.empty() && q->list.front().deadline <= now) {
        PlainConnection& c = q->list.front();
        q->list.pop_front();
        boost::system::error_code ignored;
        c.socket.close(ignored);
      }
      if (!q->list.empty())
        next = std::min(next.value_or(Clock::time_point::max()), q->list.front().deadline);
    }
    if (next) Arm(*next);
  }

  void shutdown() override {
    for (auto& q : queues_) {
      while (!q->list.empty()) {
        PlainConnection& c = q->list.front();
        q->list.pop_front();
        boost::system::error_code ignored;
        c.socket.close(ignored);
      }
    }
    if (timer_) timer_->cancel();
  }

  WakeFunction wake_ = nullptr;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_for_;
};

}  // namespace

void CloseParked(asio::io_context& ctx, const SessionShared* of, bool all) {
  asio::use_service<ParkingLot>(ctx).Close(of, all);
}

void Park(std::unique_ptr<PlainConnection> connection, WakeFunction wake,
          Clock::time_point idle_since) {
  const auto exec = connection->socket.get_executor();
  asio::use_service<ParkingLot>(exec.context()).Add(*connection, wake, exec, idle_since);
  ConnectionSocket& socket = connection->socket;
  // The wait owns the connection: with the reactor's entry for its socket, the only allocations an
  // idle connection keeps.
  auto ready = [connection = std::move(connection)](const boost::system::error_code& ec) mutable {
    auto& ctx = connection->socket.get_executor().context();
    asio::use_service<ParkingLot>(ctx).Take(std::move(connection), ec);
  };
  socket.async_wait(ConnectionSocket::wait_read,
                    asio::bind_allocator(ExactAllocator<void>(), std::move(ready)));
}

}  // namespace md::http
