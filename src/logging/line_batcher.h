#pragma once
// Log lines gathered in a buffer per thread and handed to the sink in batches: a thread's buffer
// goes out when it holds `max_bytes`, at every tick of `interval` (a thread of its own), when
// that thread writes a line that may not wait, at Flush() and when the batcher ends. Lines stay
// whole and a thread's lines keep their order; batches of different threads never interleave
// (one sink call at a time). Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace md::logging {

class LineBatcher {
 public:
  struct Options {
    std::size_t max_bytes = 64 * 1024;
    // A tick flushes every buffer; zero: no ticks (only size, urgent lines, Flush and the end).
    std::chrono::milliseconds interval{100};
  };
  // `write` gets one or more whole lines at a time, never from two threads at once.
  LineBatcher(std::function<void(std::string_view)> write, Options options);
  ~LineBatcher();  // writes what is still held
  LineBatcher(const LineBatcher&) = delete;
  LineBatcher& operator=(const LineBatcher&) = delete;

  // Keeps `line` in the calling thread's buffer.
  void Add(std::string_view line);
  // Add() of what `render` appends to the buffer it is given (the line is not built apart).
  void AddRendered(const std::function<void(std::string&)>& render);
  // Writes the calling thread's buffer, then `line`, at once.
  void AddNow(std::string_view line);
  // Writes every thread's buffer.
  void Flush();

  struct ThreadBuffer;

 private:
  ThreadBuffer* Local(bool create);
  void WriteLocked(ThreadBuffer& buffer);
  void Tick();

  const std::uint64_t id_;  // never reused: a thread's cache of buffers is keyed by it
  std::function<void(std::string_view)> write_;
  Options options_;
  std::mutex write_mu_;
  std::mutex buffers_mu_;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace md::logging
