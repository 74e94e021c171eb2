#include "http/header_deadline.h"

#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace md::http {

namespace asio = boost::asio;

// The pending deadlines of one context and the timer that strikes them.
class HeaderDeadlines final : public asio::execution_context::service {
 public:
  using key_type = HeaderDeadlines;
  inline static asio::execution_context::id id;
  // The timer is made here, so that the timer service is there before this one and goes after it.
  explicit HeaderDeadlines(asio::execution_context& ctx)
      : service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}
  ~HeaderDeadlines() override { pending_.clear(); }

  void Add(HeaderDeadline& d) {
    pending_.push_back(d);
    // A timer already set for this deadline or an earlier one serves it too: the entries of one
    // limit come in the order they fall due.
    if (!armed_ || d.due_ < armed_at_) Arm(d.due_);
  }

 private:
  void Arm(std::chrono::steady_clock::time_point when) {
    armed_ = true;
    armed_at_ = when;
    const unsigned generation = ++generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != generation_) return;  // shut down, or re-armed earlier
      armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto it = pending_.begin(); it != pending_.end();) {
        HeaderDeadline& d = *it;
        if (d.due_ > now) {
          if (!next || d.due_ < *next) next = d.due_;
          ++it;
          continue;
        }
        it = pending_.erase(it);
        d.struck_ = true;
        boost::system::error_code ignored;
        d.socket_.cancel(ignored);
      }
      if (next) Arm(*next);
    });
  }

  void shutdown() override { timer_.cancel(); }

  boost::intrusive::list<
      HeaderDeadline,
      boost::intrusive::member_hook<HeaderDeadline, HeaderDeadline::Hook, &HeaderDeadline::hook_>,
      boost::intrusive::constant_time_size<false>>
      pending_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point armed_at_;
  unsigned generation_ = 0;
};

HeaderDeadline::HeaderDeadline(HeaderSocket& socket, std::chrono::steady_clock::duration limit)
    : socket_(socket), due_(std::chrono::steady_clock::now() + limit) {
  asio::use_service<HeaderDeadlines>(socket.get_executor().context()).Add(*this);
}

}  // namespace md::http
