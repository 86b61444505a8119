#pragma once
// The body of the server's answers: either a text the answer owns (a JSON answer, an error) or a
// view of bytes that live as long as the program (the embedded console files), so that serving a
// file copies nothing per request. Beast writes either straight from its memory.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qb::http {

class Payload {
 public:
  Payload() = default;
  Payload(std::string text) : owned_(std::move(text)) {}  // NOLINT: every handler's own text
  Payload(const char* text) : owned_(text) {}             // NOLINT

  // Bytes the payload only points at; they must outlive every response that carries them, which
  // holds for the program's own tables.
  [[nodiscard]] static Payload borrowed(std::string_view bytes) {
    Payload p;
    p.borrowed_ = bytes;
    p.is_borrowed_ = true;
    return p;
  }

  [[nodiscard]] std::string_view view() const { return is_borrowed_ ? borrowed_ : std::string_view(owned_); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return view().empty(); }
  [[nodiscard]] bool is_borrowed() const { return is_borrowed_; }

  // The owned text, for whoever fills the payload piece by piece (the parser of a client's read);
  // a borrowed view is dropped first.
  std::string& text() {
    if (is_borrowed_) {
      borrowed_ = {};
      is_borrowed_ = false;
    }
    return owned_;
  }

  friend bool operator==(const Payload& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Payload& p) { return out << p.view(); }

 private:
  std::string owned_;
  std::string_view borrowed_;
  bool is_borrowed_ = false;
};

// A Beast body over a Payload: written from its bytes as they are, read into its owned text.
struct PayloadBody {
  using value_type = Payload;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& /*length*/, boost::system::error_code& ec) {
      body_.text().clear();
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::string& text = body_.text();
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b = *it;
        text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>& /*head*/, const value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      const std::string_view bytes = body_.view();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

}  // namespace qb::http
