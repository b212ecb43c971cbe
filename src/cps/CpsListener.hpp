#pragma once

namespace mivora::cps {

/// Receiver of login and card events.
class CpsListener {
  public:
    virtual ~CpsListener() = default;
    virtual void onLoggedIn() = 0;
    virtual void onInsert() = 0;
    virtual void onDislodge() = 0;
};

}  // namespace mivora::cps
