// Internal to the file layer: how a call reports its change to a test's recorder.
#pragma once

#include "platform/fs/fs.hpp"

namespace ravn::platform::detail {

// Made at the start of a changing call: with a recorder set it holds the recording lock
// until the call returns, so the change and its report are one step for other threads.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  explicit operator bool() const { return recorder_ != nullptr; }
  void operator()(const FsEvent& event) const {
    if (recorder_ != nullptr) recorder_->record(event);
  }

 private:
  FsRecorder* recorder_;
};

}  // namespace ravn::platform::detail
