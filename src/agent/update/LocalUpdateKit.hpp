#pragma once
#include <map>
#include <mutex>

#include "agent/update/UpdateKit.hpp"
#include "support/HttpsClient.hpp"

namespace mivora::agent::update {

/// The update kit of this platform. The runtime folder holds the parameter file "i4jparams.conf"
/// ("name=value" lines: the compiler variables such as "sys.updatesUrl", and
/// "application.{id}=" the program of each launchable application); the descriptor is read over
/// verified HTTPS; an application is started without a shell, with a pipe on descriptor 3 on
/// which it may write the line "prepareShutdown".
class LocalUpdateKit final : public UpdateKit {
  public:
    static constexpr std::string_view PARAMETER_FILE = "i4jparams.conf";
    /// The descriptor of the pipe that a started application writes its requests on.
    static constexpr int CALLBACK_FD = 3;
    static constexpr std::string_view CALLBACK_FD_VARIABLE = "MIVORA_UPDATE_CALLBACK_FD";

    LocalUpdateKit(std::string installedVersion, support::HttpsOptions https);

    void setRuntimeDir(const std::filesystem::path& folder) override;
    [[nodiscard]] std::filesystem::path getRuntimeDir() const override;
    void setUpdateSchedule(UpdateSchedule schedule) override;
    [[nodiscard]] std::optional<std::string> getCompilerVariable(std::string_view name) override;
    [[nodiscard]] UpdateDescriptor getUpdateDescriptor(std::string_view url,
                                                       ApplicationDisplayMode mode) override;
    void launchApplication(std::string_view id, const std::vector<std::string>& arguments,
                           bool wait, std::shared_ptr<LaunchCallback> callback) override;

    [[nodiscard]] std::optional<UpdateSchedule> updateSchedule() const;

  private:
    [[nodiscard]] std::map<std::string, std::string, std::less<>> readParameters() const;

    const std::string installedVersion_;
    const support::HttpsOptions https_;
    mutable std::mutex mutex_;
    std::filesystem::path runtimeDir_;
    std::optional<UpdateSchedule> schedule_;
};

}  // namespace mivora::agent::update
