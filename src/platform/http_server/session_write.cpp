// Writing a reply: held whole and small, in one gathered write; otherwise through Beast's
// serializer in windows, a file's windows read off the I/O thread. Then the next request.

#include "platform/http_server/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/core/sizes.h"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A reply body goes out in windows of this size, each with a fresh idle deadline.
constexpr std::size_t kWriteWindow = 256 * platform::kKiB;

} // namespace

void Session::write(std::shared_ptr<WireReply> reply, bool close) {
    if (reply->send_body && !reply->file && !reply->body.empty()) {
        if (context_.reserve_reply(reply->body.size())) {
            reply_reserved_ = reply->body.size();
        } else {
            // Replies that wait for their readers hold all the memory they may: this one goes.
            if (const ServerMetrics* metrics = context_.metrics(); metrics != nullptr) {
                metrics->refused(503);
            }
            reply = std::make_shared<WireReply>(build_reply(refusal(503), reply_context(false)));
        }
    }
    reply_ = std::move(reply);
    reply_status_ = static_cast<int>(reply_->status);
    close_after_ = close || !reply_->keep_alive;
    if (!reply_->file && (!reply_->send_body || reply_->body.size() <= kWriteWindow)) {
        // A reply held whole that fits one window (a cache hit, a 304, an error): its header
        // and body in one gathered write, without the serializer's per-buffer machinery.
        reply_->write_head(head_);
        const std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                                       reply_->send_body ? net::buffer(reply_->body)
                                                                         : net::const_buffer()};
        watch_idle(context_.options().idle_timeout);
        net::async_write(stream_, buffers,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_write_done(ec);
                         });
        return;
    }
    out_.emplace(reply_->beast_header());
    serializer_.emplace(*out_);
    sent_ = 0;
    if (!reply_->send_body || reply_->file) {
        watch_idle(context_.options().idle_timeout);
    }
    if (!reply_->send_body) {
        bhttp::async_write_header(stream_, *serializer_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      self->on_write_done(ec);
                                  });
        return;
    }
    if (reply_->file) {
        bhttp::async_write_header(stream_, *serializer_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      if (ec) {
                                          self->on_write_done(ec);
                                          return;
                                      }
                                      self->write_window();
                                  });
        return;
    }
    // The header goes out with the first window of the body, in one write.
    write_window();
}

void Session::write_window() {
    const std::uint64_t total = reply_->body_length();
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWriteWindow, total - sent_));
    const bool last = sent_ + size >= total;
    if (!reply_->file) {
        send_window(reply_->body.data() + sent_, size, last);
        return;
    }
    // A disk read may take a while: never on this thread.
    window_.resize(kWriteWindow);
    const FileSlice slice = *reply_->file;
    const std::uint64_t offset = slice.offset + sent_;
    net::post(context_.file_reader(), [self = shared_from_this(), home = stream_.get_executor(),
                                       fd = slice.fd, offset, size, last]() mutable {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, self->window_.data() + got, size - got,
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // an error, or the file shrank under us
            }
            got += static_cast<std::size_t>(n);
        }
        // The hold on the session goes back with the result (see hand_to_pool).
        net::post(home, [self = std::move(self), got, size, last] {
            if (got < size) {
                // The header promised more than there is: only closing tells the client.
                self->on_write_done(net::error::connection_aborted);
                return;
            }
            self->send_window(self->window_.data(), size, last);
        });
    });
}

void Session::send_window(const char* data, std::size_t size, bool last) {
    auto& body = out_->body();
    body.data = const_cast<char*>(data);
    body.size = size;
    body.more = !last;
    window_size_ = size;
    watch_idle(context_.options().idle_timeout);
    bhttp::async_write(stream_, *serializer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->on_window_written(ec);
                       });
}

void Session::on_window_written(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) {
        ec = {};
    }
    if (ec) {
        on_write_done(ec);
        return;
    }
    sent_ += window_size_;
    if (sent_ < reply_->body_length()) {
        write_window();
        return;
    }
    on_write_done({});
}

void Session::on_write_done(beast::error_code ec) {
    release_reply();
    count_reply();
    finish_request();
    serializer_.reset();
    out_.reset();
    if (ec) {
        reply_.reset();
        close_now(); // the session ends with its last handler
        return;
    }
    reply_.reset();
    if (close_after_) {
        shutdown();
        return;
    }
    read_header();
}

void Session::count_reply() {
    if (counted_as_ != nullptr) {
        counted_as_->record(reply_status_, std::chrono::steady_clock::now() - header_done_);
        counted_as_ = nullptr;
    }
}

void Session::finish_request() {
    if (in_flight_) {
        in_flight_ = false;
        context_.request_finished();
    }
}

void Session::release_reply() {
    if (reply_reserved_ > 0) {
        context_.release_reply(std::exchange(reply_reserved_, 0));
    }
}

} // namespace platform::http
