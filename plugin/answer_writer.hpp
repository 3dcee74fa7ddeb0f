#pragma once
// A command result written as it is produced instead of built as one text: a
// log of a few hundred megabytes answers as a JSON string of about that size,
// and building it whole (then the answer line around it) would hold several
// copies at once. The writer hands its compact JSON text to a sink in pieces;
// the bridge writes each piece to its output and holds every other line back
// until the answer line is complete.

#include <functional>
#include <string>
#include <string_view>

namespace korvidane::host {

// Where a written result's text goes, piece by piece.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Takes the next piece; false once nothing more can be delivered (the reader
  // went away), after which the writer stops.
  virtual bool put(std::string_view text) = 0;
};

// Writes a result's compact JSON text, always a whole value once it has started.
// It runs after the command body has finished, on another thread: it reaches
// only what it captured, and takes the locks it needs itself.
using AnswerWriter = std::function<void(AnswerSink&)>;

// Collects a writer's text and hands it on a bounded piece at a time, so that
// what a writer holds stays a fixed amount whatever the result's size.
class AnswerBuffer {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  explicit AnswerBuffer(AnswerSink& sink) : sink_(sink) { text_.reserve(kPieceBytes + (kPieceBytes >> 2)); }

  // Append here; hand on with flush_when_full or flush.
  std::string& text() noexcept { return text_; }
  bool full() const noexcept { return text_.size() >= kPieceBytes; }
  // Hands on what is collected once it reaches a piece; false when the sink refused.
  bool flush_when_full() { return !full() || flush(); }
  bool flush() {
    if (text_.empty()) return ok_;
    ok_ = ok_ && sink_.put(text_);
    text_.clear();
    return ok_;
  }
  bool ok() const noexcept { return ok_; }

 private:
  AnswerSink& sink_;
  std::string text_;
  bool ok_ = true;
};

// A writer's whole text, for callers that need the result as one string; "null"
// when it wrote nothing (as the bridge answers then).
std::string written_text(const AnswerWriter& writer);

// A writer that hands on a text already built.
AnswerWriter text_writer(std::string text);

}  // namespace korvidane::host
