// The whole-text and ready-text answer writers.

#include "plugin/answer_writer.hpp"

#include <memory>

namespace korvidane::host {

namespace {

class StringSink final : public AnswerSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool put(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

}  // namespace

std::string written_text(const AnswerWriter& writer) {
  std::string out;
  StringSink sink(out);
  writer(sink);
  if (out.empty()) out = "null";
  return out;
}

AnswerWriter text_writer(std::string text) {
  // Shared so that the writer stays copyable without copying the text.
  return [text = std::make_shared<const std::string>(std::move(text))](AnswerSink& sink) { sink.put(*text); };
}

}  // namespace korvidane::host
