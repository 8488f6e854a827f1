#include "config/toml_input_bounds.h"

#include <toml++/toml.h>

#include <memory>
#include <vector>

namespace tavi_lidar::config_detail {

namespace {

// Bytes of a bare key part, and of the numbers, dates and words a value may
// be. Bytes beyond ASCII count too: the TOML library refuses them in a bare
// key, and counting them can only make the check stricter.
bool isBarePartByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || byte == '+' || byte >= 0x80;
}

// One pass over the text. A key is read as a chain of parts (bare words and
// quoted strings) joined by dots, wherever it stands: in values such a chain
// is at most a number like 1.5, so counting values too costs nothing and
// needs no knowledge of where keys may stand. Depth is followed as the TOML
// library builds its tree: the current header's table, then the key of each
// key-value pair and the open arrays and inline tables, kept in a vector
// rather than on the stack.
class BoundsScan {
 public:
  BoundsScan(std::string_view text, const std::string& path) : text_(text), path_(path) {}

  void run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
        if (c == '\n') {
          line_has_token_ = false;
        }
        step();
        continue;
      }
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') {
          ++at_;
        }
        continue;
      }
      // Any other byte is a token of this line; a value may follow only the
      // '=' right before it.
      const bool value_here = expect_value_;
      expect_value_ = false;
      const bool first_on_line = !line_has_token_;
      line_has_token_ = true;
      if (c == '"' || c == '\'') {
        const Place start = place();
        skipString();
        addPart(start);
      } else if (isBarePartByte(c)) {
        const Place start = place();
        while (at_ < text_.size() && isBarePartByte(text_[at_])) {
          ++at_;
        }
        addPart(start);
      } else if (c == '.') {
        if (chain_parts_ > 0 && !after_dot_) {
          after_dot_ = true;
        } else {
          endChain();
        }
        ++at_;
      } else if (c == '=') {
        const size_t depth = containerDepth() + chain_parts_;
        checkDepth(depth, chain_parts_ > 0 ? chain_start_ : place());
        value_depth_ = depth;
        expect_value_ = true;
        endChain();
        ++at_;
      } else if (c == '[' && open_.empty() && first_on_line) {
        openHeader();
      } else if (c == '[' || c == '{') {
        openValue(c == '[', value_here);
      } else if (c == ']' && in_header_) {
        closeHeader();
      } else if (c == ']' || c == '}') {
        if (!open_.empty()) {
          open_.pop_back();
        }
        endChain();
        ++at_;
      } else {
        endChain();  // ',' and bytes the TOML library will refuse
        ++at_;
      }
    }
  }

 private:
  struct Place {
    size_t line;
    size_t line_start;
    size_t offset;
  };

  // An open array or inline table and its depth below the root.
  struct Open {
    bool is_array;
    size_t depth;
  };

  Place place() const { return {line_, line_start_, at_}; }

  void step() {
    if (text_[at_] == '\n') {
      ++line_;
      line_start_ = at_ + 1;
    }
    ++at_;
  }

  [[noreturn]] void fail(const std::string& what, const Place& where) const {
    // Columns count characters, as the TOML library's do: UTF-8
    // continuation bytes are no characters of their own.
    size_t column = 1;
    for (size_t i = where.line_start; i < where.offset; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw toml::parse_error(what.c_str(),
                            toml::source_position{static_cast<toml::source_index>(where.line),
                                                  static_cast<toml::source_index>(column)},
                            std::make_shared<const std::string>(path_));
  }

  void checkDepth(size_t depth, const Place& where) const {
    if (depth > kMaxTomlNesting) {
      fail("nesting deeper than " + std::to_string(kMaxTomlNesting) + " levels", where);
    }
  }

  void addPart(const Place& start) {
    if (after_dot_) {
      ++chain_parts_;
    } else {
      chain_parts_ = 1;
      chain_start_ = start;
    }
    after_dot_ = false;
    if (chain_parts_ > kMaxTomlKeyParts) {
      fail("key has more than " + std::to_string(kMaxTomlKeyParts) + " dotted parts", chain_start_);
    }
  }

  void endChain() {
    chain_parts_ = 0;
    after_dot_ = false;
  }

  // Depth of the table that a key-value pair written here goes into.
  size_t containerDepth() const {
    if (open_.empty()) {
      return table_depth_;
    }
    return open_.back().is_array ? open_.back().depth + 1 : open_.back().depth;
  }

  void openHeader() {
    header_start_ = place();
    header_of_array_ = at_ + 1 < text_.size() && text_[at_ + 1] == '[';
    at_ += header_of_array_ ? 2 : 1;
    in_header_ = true;
    endChain();
  }

  void closeHeader() {
    // An array of tables is one level, each of its tables one more.
    const size_t depth = chain_parts_ + (header_of_array_ ? 1 : 0);
    checkDepth(depth, header_start_);
    table_depth_ = depth;
    in_header_ = false;
    ++at_;
    if (header_of_array_ && at_ < text_.size() && text_[at_] == ']') {
      ++at_;
    }
    endChain();
  }

  void openValue(bool is_array, bool value_here) {
    // Not after '=': an element of the open array, one level deeper. (Where
    // no value may stand it is a syntax error for the TOML library, counted
    // the same way.)
    size_t depth = value_depth_;
    if (!value_here) {
      depth = (open_.empty() ? table_depth_ : open_.back().depth) + 1;
    }
    checkDepth(depth, place());
    open_.push_back({is_array, depth});
    endChain();
    ++at_;
  }

  // From the opening quote to past the closing one, or to the end of the line
  // of an unterminated single-line string (which the TOML library refuses).
  void skipString() {
    const char quote = text_[at_];
    const bool basic = quote == '"';
    if (isTripleQuote(quote)) {
      at_ += 3;
      while (at_ < text_.size()) {
        if (basic && text_[at_] == '\\') {
          ++at_;
          if (at_ < text_.size()) {
            step();
          }
        } else if (isTripleQuote(quote)) {
          // Up to two quotes right before the closing ones belong to the
          // string: the run ends the string at its last three.
          at_ += 3;
          for (int extra = 0; extra < 2 && at_ < text_.size() && text_[at_] == quote; ++extra) {
            ++at_;
          }
          return;
        } else {
          step();
        }
      }
      return;
    }
    ++at_;
    while (at_ < text_.size() && text_[at_] != '\n') {
      const char c = text_[at_];
      if (basic && c == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n') {
        at_ += 2;
        continue;
      }
      ++at_;
      if (c == quote) {
        return;
      }
    }
  }

  bool isTripleQuote(char quote) const {
    return at_ + 2 < text_.size() && text_[at_] == quote && text_[at_ + 1] == quote &&
           text_[at_ + 2] == quote;
  }

  std::string_view text_;
  const std::string& path_;
  size_t at_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  bool line_has_token_ = false;

  size_t chain_parts_ = 0;  // parts of the key being read
  bool after_dot_ = false;  // its last token was a dot
  Place chain_start_{};

  size_t table_depth_ = 0;  // of the table the last header opened
  bool in_header_ = false;
  bool header_of_array_ = false;
  Place header_start_{};

  bool expect_value_ = false;  // the last token was '='
  size_t value_depth_ = 0;     // depth of the value after that '='
  std::vector<Open> open_;     // innermost last
};

}  // namespace

void checkTomlBounds(std::string_view text, const std::string& path) {
  BoundsScan(text, path).run();
}

}  // namespace tavi_lidar::config_detail
