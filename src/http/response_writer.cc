#include "http/response_writer.h"

#include "http/middlewares.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace md::http {

namespace {

namespace bhttp = boost::beast::http;

// The Date header, formatted once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // The empty check forces formatting on a thread's first call. The returned reference is good
  // until a later call on the same thread rewrites the text.
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace

SessionWriter::SessionWriter(ByteSink& sink, std::size_t write_slice, bool head, bool http10,
                             bool keep_alive, CancelSignal* cancel,
                             const std::atomic<bool>* closing, std::string* head_room)
    : sink_(sink),
      write_slice_(write_slice),
      is_head_(head),
      http10_(http10),
      keep_alive_(keep_alive),
      closing_(closing),
      cancel_(cancel),
      block_(head_room != nullptr ? *head_room : own_block_) {}

Task<Status> SessionWriter::WriteHeader(int status) {
  if (committed_) co_return Ok();  // a second status is ignored, as the status line is fixed
  status_ = status;
  committed_ = true;
  co_return Ok();
}

// Not a coroutine: a write before any status is the whole-answer write of a 200.
Task<Status> SessionWriter::Write(std::string_view data) {
  return WriteWhole(200, data);
}

Task<Status> SessionWriter::WriteWhole(int status, std::string_view body) {
  if (!committed_) {  // a second status is ignored, as the status line is fixed
    status_ = status;
    committed_ = true;
  }
  std::string_view prefix;
  std::string_view suffix;
  char size_line[24];
  Status st;
  if (StartWrite(body, prefix, suffix, size_line, st)) co_return st;
  co_return co_await Send(prefix, body, suffix);
}

bool SessionWriter::StartWrite(std::string_view& data, std::string_view& prefix,
                               std::string_view& suffix, char (&size_line)[24], Status& st) {
  st = Ok();
  if (failed_) {
    st = Error("http: connection is closed");
    return true;
  }
  if (data.empty()) return true;
  if (!head_sent_) BuildHead(false);
  size_ += static_cast<std::int64_t>(data.size());
  if (discard_body_) {
    if (head_sent_) return true;
    data = {};
    prefix = block_;
    return SendNow(prefix, data, suffix, st);
  }
  if (declared_ && size_ > *declared_) {
    must_close_ = true;
    st = Error("http: wrote more than the declared Content-Length");
    return true;
  }
  // The chunk's size line follows the header block, or goes alone once the block went out.
  std::size_t size_line_length = 0;
  if (chunked_) {
    const auto r = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16);
    *r.ptr = '\r';
    *(r.ptr + 1) = '\n';
    size_line_length = static_cast<std::size_t>(r.ptr + 2 - size_line);
    suffix = "\r\n";
  }
  if (!head_sent_) {
    block_.append(size_line, size_line_length);
    prefix = block_;
  } else {
    prefix = std::string_view(size_line, size_line_length);
  }
  return SendNow(prefix, data, suffix, st);
}

Task<Result<SpliceEnd*>> SessionWriter::OpenSplice(std::uint64_t bytes) {
  if (failed_) co_return Error("http: connection is closed");
  SpliceEnd* side = is_head_ ? nullptr : sink_.SpliceSide();
  if (side == nullptr) co_return static_cast<SpliceEnd*>(nullptr);
  if (!committed_) {
    status_ = 200;
    committed_ = true;
  }
  if (!head_sent_) BuildHead(false);
  if (discard_body_ || chunked_ || !declared_ ||
      static_cast<std::uint64_t>(*declared_ - size_) != bytes) {
    co_return static_cast<SpliceEnd*>(nullptr);
  }
  if (!head_sent_) {
    std::string_view rest = block_;
    std::string_view none;
    std::string_view nothing;
    Status st;
    if (!SendNow(rest, none, nothing, st)) st = co_await Send(rest, {}, {});
    if (!st) co_return st.error();
  }
  gate_.inner_ = side;
  co_return &gate_;
}

Task<Status> SessionWriter::SpliceGate::WaitReady() {
  auto st = co_await inner_->WaitReady();
  if (!st) w_.Broken();
  co_return st;
}

Error SessionWriter::SpliceGate::Failed(std::string_view why) {
  w_.Broken();
  return inner_->Failed(why);
}

bool SessionWriter::SendNow(std::string_view& prefix, std::string_view& body,
                            std::string_view& suffix, Status& st) {
  if (body.size() > write_slice_) return false;
  boost::system::error_code ec;
  std::size_t sent = sink_.WriteNow(prefix, body, suffix, ec);
  if (ec) {
    Broken();
    st = Error("http: write: " + ec.message());
    return true;
  }
  if (sent > 0) head_sent_ = true;
  for (std::string_view* piece : {&prefix, &body, &suffix}) {
    const std::size_t k = std::min(sent, piece->size());
    piece->remove_prefix(k);
    sent -= k;
  }
  st = Ok();
  return prefix.empty() && body.empty() && suffix.empty();
}

void SessionWriter::Broken() {
  failed_ = true;
  if (cancel_) cancel_->Cancel();
}

Task<Status> SessionWriter::Finish() {
  if (!committed_) {
    status_ = 200;
    committed_ = true;
  }
  if (failed_) co_return Error("http: connection is closed");
  if (!head_sent_ || chunked_) {
    if (!head_sent_) BuildHead(true);
    std::string_view rest = head_sent_ ? std::string_view("0\r\n\r\n") : std::string_view(block_);
    std::string_view none;
    std::string_view nothing;
    if (Status st; SendNow(rest, none, nothing, st)) co_return st;
    co_return co_await Send(rest, {}, {});
  }
  if (declared_ && size_ < *declared_ && !discard_body_) must_close_ = true;
  co_return Ok();
}

void SessionWriter::BuildHead(bool finishing) {
  const bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304;
  discard_body_ = is_head_ || no_body_status;
  header_.Del("Transfer-Encoding");
  if (no_body_status) {
    header_.Del("Content-Length");
  } else if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
    std::int64_t n = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && n >= 0) {
      declared_ = n;
    } else {
      header_.Del("Content-Length");
    }
  }
  if (!discard_body_ && !declared_) {
    if (finishing) {
      header_.Set("Content-Length", "0");
      declared_ = 0;
    } else if (http10_) {
      must_close_ = true;  // HTTP/1.0 has no chunked framing: the body ends with the connection
    } else {
      chunked_ = true;
    }
  }
  if (auto c = header_.Get("Connection"); !c.empty() && boost::beast::iequals(c, "close")) {
    must_close_ = true;
  }
  header_.Del("Connection");
  if (!keep_alive_ || (closing_ != nullptr && closing_->load())) must_close_ = true;
  if (vary_on_compressible_ && status_ >= 200 && status_ != 204 &&
      IsCompressibleType(header_.Get("Content-Type")) && header_.Get("Content-Encoding").empty()) {
    header_.Add("Vary", "Accept-Encoding");
  }

  block_.clear();
  block_.reserve(512);  // a usual head, its CORS and validator fields included
  block_.append("HTTP/1.1 ");
  char code[12];
  block_.append(code, std::to_chars(code, code + sizeof code, status_).ptr);
  block_.push_back(' ');
  block_.append(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_))));
  block_.append("\r\n");
  if (!header_.Has("Date")) {
    block_.append("Date: ");
    block_.append(HttpDate());
    block_.append("\r\n");
  }
  for (const auto& [name, value] : header_.All()) {
    // The map holds no line break.
    block_.append(name);
    block_.append(": ");
    block_.append(value);
    block_.append("\r\n");
  }
  if (chunked_) block_.append("Transfer-Encoding: chunked\r\n");
  if (must_close_) {
    block_.append("Connection: close\r\n");
  } else if (http10_) {
    block_.append("Connection: keep-alive\r\n");
  }
  block_.append("\r\n");
}

Task<Status> SessionWriter::Send(std::string_view prefix, std::string_view body,
                                 std::string_view suffix) {
  std::size_t off = 0;
  bool first = true;
  do {
    const std::size_t n = std::min(write_slice_, body.size() - off);
    const bool last = off + n == body.size();
    auto st = co_await sink_.Write(first ? prefix : std::string_view(), body.substr(off, n),
                                   last ? suffix : std::string_view());
    if (!st.ok()) {
      Broken();
      co_return st;
    }
    head_sent_ = true;
    off += n;
    first = false;
  } while (off < body.size());
  co_return Ok();
}

}  // namespace md::http
