#include "logging/line_batcher.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace md::logging {

struct LineBatcher::ThreadBuffer {
  std::mutex mu;  // taken by its thread for every line, by the ticker and Flush() to write it
  std::string lines;
  std::atomic<bool> orphaned{false};  // its thread has ended: dropped once written
};

namespace {

std::atomic<std::uint64_t> next_id{1};

// The buffers of the calling thread, one per batcher it has written through. At the thread's end
// they are left to their batchers, which write and drop them.
struct ThreadBuffers {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<LineBatcher::ThreadBuffer>>> entries;
  ~ThreadBuffers() {
    for (auto& [id, buffer] : entries) buffer->orphaned = true;
  }
};

thread_local ThreadBuffers thread_buffers;

}  // namespace

LineBatcher::LineBatcher(std::function<void(std::string_view)> write, Options options)
    : id_(next_id.fetch_add(1)), write_(std::move(write)), options_(options) {
  if (options_.interval.count() > 0) ticker_ = std::thread([this] { Tick(); });
}

LineBatcher::~LineBatcher() {
  {
    std::lock_guard lock(tick_mu_);
    stopping_ = true;
  }
  tick_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  Flush();
}

LineBatcher::ThreadBuffer* LineBatcher::Local(bool create) {
  for (auto& [id, buffer] : thread_buffers.entries) {
    if (id == id_) return buffer.get();
  }
  if (!create) return nullptr;
  auto buffer = std::make_shared<ThreadBuffer>();
  buffer->lines.reserve(options_.max_bytes + 1024);
  {
    std::lock_guard lock(buffers_mu_);
    buffers_.push_back(buffer);
  }
  thread_buffers.entries.emplace_back(id_, buffer);
  return buffer.get();
}

void LineBatcher::WriteLocked(ThreadBuffer& buffer) {
  if (buffer.lines.empty()) return;
  {
    std::lock_guard lock(write_mu_);
    write_(buffer.lines);
  }
  buffer.lines.clear();
}

void LineBatcher::Add(std::string_view line) {
  ThreadBuffer& buffer = *Local(true);
  std::lock_guard lock(buffer.mu);
  buffer.lines.append(line);
  if (buffer.lines.size() >= options_.max_bytes) WriteLocked(buffer);
}

void LineBatcher::AddRendered(const std::function<void(std::string&)>& render) {
  ThreadBuffer& buffer = *Local(true);
  std::lock_guard lock(buffer.mu);
  render(buffer.lines);
  if (buffer.lines.size() >= options_.max_bytes) WriteLocked(buffer);
}

void LineBatcher::AddNow(std::string_view line) {
  if (ThreadBuffer* buffer = Local(false)) {
    std::lock_guard lock(buffer->mu);
    if (!buffer->lines.empty()) {
      buffer->lines.append(line);
      WriteLocked(*buffer);
      return;
    }
    std::lock_guard write_lock(write_mu_);
    write_(line);
    return;
  }
  std::lock_guard lock(write_mu_);
  write_(line);
}

void LineBatcher::Flush() {
  std::lock_guard lock(buffers_mu_);
  for (const auto& buffer : buffers_) {
    std::lock_guard buffer_lock(buffer->mu);
    WriteLocked(*buffer);
  }
  // A thread that has ended adds nothing more: its buffer goes once it has been written (again,
  // for what it added since the pass above).
  std::erase_if(buffers_, [this](const auto& buffer) {
    if (!buffer->orphaned.load()) return false;
    std::lock_guard buffer_lock(buffer->mu);
    WriteLocked(*buffer);
    return true;
  });
}

void LineBatcher::Tick() {
  std::unique_lock lock(tick_mu_);
  while (!stopping_) {
    tick_cv_.wait_for(lock, options_.interval);
    if (stopping_) break;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace md::logging
