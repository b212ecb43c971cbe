#pragma once

namespace mivora::agent::update {

/// The updater that the menu and the daily schedule use.
class MvrInstall4jUpdater {
  public:
    virtual ~MvrInstall4jUpdater() = default;
    /// True when a newer version was found and the updater application started for it; false
    /// when none is published or the check failed.
    virtual bool checkAndForceUpdate() = 0;
};

/// The updater of a build without the update kit: checks nothing.
class MvrMockUpdater final : public MvrInstall4jUpdater {
  public:
    bool checkAndForceUpdate() override;
};

}  // namespace mivora::agent::update
