/*
 * Loads the library with dlopen and finds its entry points with dlsym, keeping each found address
 * in symbols_ so that later calls skip the search.
 */
#include "vitale/internal/ApiLecLibrary.hpp"

#include <dlfcn.h>

namespace mivora::vitale::internal {

namespace {
// In the order of the enum Function, whose value indexes both this table and symbols_: change them
// together.
constexpr const char* kNames[ApiLecLibrary::kFunctions] = {
    "Lec_ListeLecteurs",
    "Lec_InitLecteurs",
    "Lec_InformationsAPI",
    "Lec_OuvertureSessionCPS",
    "Lec_OuvertureSessionVitale",
    "Lec_IntroductionMstCPS",
    "Lec_ControleCPS",
    "Lec_IntroductionMstVitale",
    "Lec_LectureVitale",
    "Lec_LectureVitaleDonneesIdentification",
    "Lec_Dictionnaire",
    "Lec_FermetureSessionCPS",
    "Lec_FermetureSessionVitale",
};

std::string loaderMessage(const char* fallback) {
    const char* e = dlerror();
    return e ? e : fallback;
}
}  // namespace

std::shared_ptr<ApiLecLibrary> ApiLecLibrary::open(const std::string& path) {
    // Clears any older error, so that the message thrown belongs to this dlopen.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(loaderMessage("cannot open the library"));
    return std::shared_ptr<ApiLecLibrary>(new ApiLecLibrary(handle, path));
}

void* ApiLecLibrary::lookup(Function f) {
    auto i = static_cast<std::size_t>(f);
    if (!symbols_[i]) {
        dlerror();
        void* s = dlsym(handle_, kNames[i]);
        // A failed lookup is not kept: the next call searches again.
        if (!s) throw SymbolNotFound(loaderMessage(kNames[i]));
        symbols_[i] = s;
    }
    return symbols_[i];
}

}  // namespace mivora::vitale::internal
