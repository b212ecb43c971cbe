#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::agent::update {

/// An input or output failure of the kit (descriptor not readable, updater not started).
class UpdateIoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The user cancelled one of the kit's dialogs.
class UserCanceledException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class UpdateSchedule { DAILY };
enum class ApplicationDisplayMode { GUI };

/// One published version.
struct UpdateDescriptorEntry {
    std::string newVersion;
    bool operator==(const UpdateDescriptorEntry&) const = default;
};

/// The published versions, and the one that updates this installation.
class UpdateDescriptor {
  public:
    UpdateDescriptor(std::vector<UpdateDescriptorEntry> entries, std::string installedVersion);
    [[nodiscard]] const std::vector<UpdateDescriptorEntry>& getEntries() const { return entries_; }
    /// The newest entry newer than the installed version, compared number by number.
    [[nodiscard]] std::optional<UpdateDescriptorEntry> getPossibleUpdateEntry() const;

  private:
    std::vector<UpdateDescriptorEntry> entries_;
    std::string installedVersion_;
};

/// What a started application tells back, on a thread of the kit.
class LaunchCallback {
  public:
    virtual ~LaunchCallback() = default;
    virtual void exited(int exitStatus) = 0;
    virtual void prepareShutdown() = 0;
};

/// The installer's runtime as the agent uses it.
class UpdateKit {
  public:
    virtual ~UpdateKit() = default;

    virtual void setRuntimeDir(const std::filesystem::path& folder) = 0;
    [[nodiscard]] virtual std::filesystem::path getRuntimeDir() const = 0;
    virtual void setUpdateSchedule(UpdateSchedule schedule) = 0;
    /// A compiler variable of the installation, or nothing.
    [[nodiscard]] virtual std::optional<std::string> getCompilerVariable(std::string_view name) = 0;
    /// Throws UpdateIoError or UserCanceledException.
    [[nodiscard]] virtual UpdateDescriptor getUpdateDescriptor(std::string_view url,
                                                               ApplicationDisplayMode mode) = 0;
    /// Starts the installation's application with that id and returns at once (wait false);
    /// throws UpdateIoError.
    virtual void launchApplication(std::string_view id, const std::vector<std::string>& arguments,
                                   bool wait, std::shared_ptr<LaunchCallback> callback) = 0;
};

/// Compares dotted versions number by number ("1.0.10" > "1.0.9"); a missing number counts as 0,
/// a part that is not a number as -1.
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

/// Reads a descriptor text: one version a line, "#" comments and blank lines skipped. Throws
/// UpdateIoError on any other line.
[[nodiscard]] std::vector<UpdateDescriptorEntry> parseUpdateDescriptor(std::string_view text);

}  // namespace mivora::agent::update
