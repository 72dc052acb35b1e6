// An output core over one encoder and one sink: encodes each record into a
// pooled buffer and hands the whole line to the sink in one write call.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "log/core.h"

namespace kavrel::log {

// Enc provides Clone(), AddFields(fields) and EncodeEntry(entry, fields) const.
template <class Enc>
class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const AtomicLevel> level, std::unique_ptr<Enc> enc,
         std::shared_ptr<WriteSyncer> out)
      : level_(std::move(level)), enc_(std::move(enc)), out_(std::move(out)) {}

  bool Enabled(Level level) const override { return level_->Enabled(level); }

  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    std::unique_ptr<Enc> clone = enc_->Clone();
    clone->AddFields(fields);
    return std::make_shared<IOCore>(level_, std::move(clone), out_);
  }

  platform::Status Write(const Entry& entry, std::span<const Field> fields) override {
    platform::Status st;
    {
      BufferPtr line = enc_->EncodeEntry(entry, fields);
      st = out_->Write(line->view());
    }
    if (!st.ok()) return st;
    // Records that may end the process reach the disk first.
    if (entry.level > Level::kError) (void)out_->Sync();
    return {};
  }

  platform::Status Sync() override { return out_->Sync(); }

 private:
  std::shared_ptr<const AtomicLevel> level_;
  std::unique_ptr<Enc> enc_;  // holds only the context fields; read-only while logging
  std::shared_ptr<WriteSyncer> out_;
};

}  // namespace kavrel::log
