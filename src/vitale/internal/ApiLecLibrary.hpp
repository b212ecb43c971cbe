#pragma once
#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace mivora::vitale::internal {

/// The opened reading library. Each entry point is looked up the first time it is asked for, so
/// functions the agent never calls need not exist. The library stays loaded for the process.
class ApiLecLibrary {
  public:
    enum class Function {
        Lec_ListeLecteurs,
        Lec_InitLecteurs,
        Lec_InformationsAPI,
        Lec_OuvertureSessionCPS,
        Lec_OuvertureSessionVitale,
        Lec_IntroductionMstCPS,
        Lec_ControleCPS,
        Lec_IntroductionMstVitale,
        Lec_LectureVitale,
        Lec_LectureVitaleDonneesIdentification,
        Lec_Dictionnaire,
        Lec_FermetureSessionCPS,
        Lec_FermetureSessionVitale,
    };
    static constexpr std::size_t kFunctions = 13;

    /// Opens the library at its full path; throws std::runtime_error with the loader's message.
    static std::shared_ptr<ApiLecLibrary> open(const std::string& path);

    /// The entry point; throws SymbolNotFound with the loader's message. Not thread-safe: callers
    /// hold the call layer's lock.
    template <class Fn>
    Fn* function(Function f) {
        return reinterpret_cast<Fn*>(lookup(f));
    }

    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    ApiLecLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* lookup(Function f);

    void* handle_;
    std::string path_;
    std::array<void*, kFunctions> symbols_{};
};

/// A function the library does not export.
class SymbolNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace mivora::vitale::internal
