/*
 * Carries the facade's calls to the native library. Each Lec_ call takes the process-wide
 * callLock, converts any texts, lends the library zero-filled areas for its output, calls the
 * entry point found through instance() and copies the written bytes back to the holders. Texts
 * come first: one that cannot be encoded ends the call with -1 before the entry point is looked
 * up. directory() caches the last folder in members and relies on the caller's lock. That lock is
 * not recursive, so no Lec_ call may call another, nor searchFolders().
 */
#include "vitale/internal/JNApiLec.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/Encoding.hpp"
#include "support/Log.hpp"
#include "support/Platform.hpp"
#include "vitale/internal/ApiLecAbi.hpp"
#include "vitale/internal/SystemUtils.hpp"

namespace mivora::vitale::internal {

namespace {

using F = ApiLecLibrary::Function;

/// Slack after areas whose size the library is not told, so an overlong write stays in memory
/// of ours; it is never copied back.
constexpr std::size_t kSlack = 256;

// The library is loaded once per process whatever the number of call layers: one lock for all.
std::mutex callLock;

// Search folders belong to the process's loader; guarded by the call lock.
std::set<std::pair<std::string, std::string>> registrations;

/// A zero-terminated string in the library's code page; a null pointer for an absent text. An
/// ASCII text is passed as it stands, which the code page writes alike: no copy.
class NativeText {
  public:
    NativeText() = default;
    // The pointer is good only while `text` lives unchanged, so the string must outlast the
    // library call; a temporary would leave it dangling.
    static NativeText borrowed(const std::string& text) { return NativeText(text.c_str()); }
    static NativeText owned(std::string bytes) { return NativeText(std::move(bytes)); }
    // The null pointer for an absent text differs from an empty text, which gives a pointer to a
    // lone zero byte.
    [[nodiscard]] const char* get() const {
        if (borrowed_) return borrowed_;
        return owned_ ? owned_->c_str() : nullptr;
    }

  private:
    explicit NativeText(const char* text) : borrowed_(text) {}
    explicit NativeText(std::string bytes) : owned_(std::move(bytes)) {}

    const char* borrowed_ = nullptr;
    std::optional<std::string> owned_;  // only a converted text: a borrowed one is made cheaply
};

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

/// A text in the library's code page; nothing when it cannot be encoded.
std::optional<std::string> toNative(std::string_view text) {
    // A copy even for ASCII, unlike encode(): directory() keeps the result after the text it came
    // from is gone.
    if (isAscii(text)) return std::string(text);
    auto bytes = support::toWindows1252(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

/// Encodes a text; nothing when it cannot be encoded (the call then returns -1 unmade). The
/// result may point into `text`.
std::optional<NativeText> encode(const std::string& text) {
    // Codes and names are nearly always ASCII, which the code page writes as it stands.
    if (isAscii(text)) return NativeText::borrowed(text);
    // Outside ASCII the bytes differ: "é" is C3 A9 in UTF-8 but the single byte E9 in
    // Windows-1252, so the result needs its own string.
    auto bytes = support::toWindows1252(text);
    if (!bytes) return std::nullopt;
    return NativeText::owned(std::string(bytes->begin(), bytes->end()));
}

// Throws on an absent text instead of letting a null pointer reach the library. The result refers
// into `text`, so encode() may borrow from it.
const std::string& required(const Text& text, const char* what) {
    if (!text) throw std::invalid_argument(std::string(what) + " absent");
    return *text;
}

/// The result of a call not made because a text cannot be written in the library's code page.
std::int16_t conversionFailed(const char* function) {
    support::log().error("{}: a text argument cannot be written in the library's code page",
                         function);
    // Callers return this before touching their output holders and integers, which keep the values
    // they came with.
    return -1;
}

/// The native area of one holder: its size plus slack, zero-filled. Small areas (labels, card
/// fields) live on the stack.
class NativeArea {
  public:
    NativeArea(const ByteArray& holder, std::size_t slack)
        : size_(static_cast<std::size_t>(holder.getSize())) {
        // A holder that an earlier call left with zero bytes ends up here too, since copyTo
        // resizes it: size it again before reuse.
        if (size_ == 0) throw std::invalid_argument("an output area cannot be empty");
        // A 27-byte name with slack needs 27 + 256 = 283 bytes and fits in the 512 on the stack; a
        // 300-byte holder needs 556 and goes to the heap.
        if (size_ + slack <= small_.size()) {
            std::fill_n(small_.begin(), size_ + slack, std::uint8_t{0});
            bytes_ = small_.data();
        } else {
            large_.assign(size_ + slack, 0);
            bytes_ = large_.data();
        }
    }
    // bytes_ may point into this object's own small_, so a copied pointer would still lead to the
    // original's memory.
    NativeArea(const NativeArea&) = delete;
    NativeArea& operator=(const NativeArea&) = delete;
    char* get() { return reinterpret_cast<char*>(bytes_); }
    /// Copies `count` bytes back (cut to the area); returns the bytes taken.
    std::int32_t copyTo(ByteArray& holder, std::int32_t count) {
        // setBytes throws on a negative count, so a negative size reported by the library surfaces
        // as std::invalid_argument.
        return holder.setBytes(bytes_, size_, count);
    }

  private:
    std::size_t size_;
    std::array<std::uint8_t, 512> small_;  // zeroed as far as used
    std::vector<std::uint8_t> large_;
    std::uint8_t* bytes_ = nullptr;
};

}  // namespace

// Stores the binder without calling it: the library is loaded by the first call that needs an
// entry point, and a loading failure shows up there.
JNApiLec::JNApiLec(Binder binder)
    : binder_(std::move(binder)), shortName_(SystemUtils::libraryShortName()) {}
JNApiLec::JNApiLec(std::optional<std::string> libFilePath)
    : JNApiLec([path = std::move(libFilePath)] { return SystemUtils::declarationInstance(path); }) {
}

ApiLecLibrary& JNApiLec::instance() {
    // If the binder throws, instance_ stays empty and the next call tries again. The caller's lock
    // keeps two threads from binding at once.
    if (!instance_) instance_ = binder_();
    return *instance_;
}

std::string JNApiLec::normaliseDirectory(const Text& repertoire) {
    const char separator = support::Platform::current().separator();
    std::string dir = repertoire.value_or("");
    // With '/' as separator, "/opt/lec" becomes "/opt/lec/". An empty folder stays empty: a
    // separator added there would name the root.
    if (!dir.empty() && dir.back() != separator) dir += separator;
    return dir;
}

std::set<std::pair<std::string, std::string>> JNApiLec::searchFolders() {
    std::lock_guard lock(callLock);
    return registrations;
}

// Call with callLock held. The pointer belongs to nativeDirectory_ and lasts until a call with
// another folder replaces it; null means the folder cannot be encoded, and the caller then returns
// -1.
const char* JNApiLec::directory(const Text& repertoire) {
    // Nearly every call names the same folder: it is normalised, registered and encoded once.
    if (!directoryKnown_ || repertoire != lastRepertoire_) {
        std::string dir = normaliseDirectory(repertoire);
        // "/opt/lec" and "/opt/lec/" normalise alike, so passing from one to the other registers
        // nothing new.
        if (dir != lastDirectory_) {
            registrations.emplace(shortName_, dir);
            lastDirectory_ = dir;
        }
        // A failed encoding is remembered too: the same folder gives null again without a new
        // attempt.
        nativeDirectory_ = toNative(dir);
        lastRepertoire_ = repertoire;
        directoryKnown_ = true;
    }
    return nativeDirectory_ ? nativeDirectory_->c_str() : nullptr;
}

std::int16_t JNApiLec::Lec_ListeLecteurs(const Text& repertoire, Readers& lecteurs,
                                         std::int32_t& nbLecteurs, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    if (!dir) return conversionFailed("Lec_ListeLecteurs");
    // Four records the library fills, then as many again of slack.
    std::array<InfosLecteur, 8> block{};
    auto* fn = instance().function<Lec_ListeLecteurs_t>(F::Lec_ListeLecteurs);
    long r = fn(dir, block.data(), &nbLecteurs, &codeErreur);
    // Only the first four records go back, and the count is cut to match: 6 becomes 4, so a caller
    // looping up to it stays inside the array.
    std::copy_n(block.begin(), lecteurs.size(), lecteurs.begin());
    if (nbLecteurs > static_cast<std::int32_t>(lecteurs.size()))
        nbLecteurs = static_cast<std::int32_t>(lecteurs.size());
    return toResult(r);
}

namespace {
// Two kinds of nothing: a NativeText without text means no name to give and goes out as a null
// pointer, while an empty optional means the name cannot be encoded. The raw bytes come first
// because `name` went through validUtf8, which may have altered them.
std::optional<NativeText> readerName(const std::optional<model::CardReaderInfo>& reader) {
    if (!reader) return NativeText();
    if (!reader->nomRessource.empty())
        return NativeText::owned(
            std::string(reader->nomRessource.begin(), reader->nomRessource.end()));
    if (!reader->name) return NativeText();
    return encode(*reader->name);
}
}  // namespace

std::int16_t JNApiLec::Lec_InitLecteurs(const Text& repertoire,
                                        const std::optional<model::CardReaderInfo>& lecteurVitale,
                                        const std::optional<model::CardReaderInfo>& lecteurCps,
                                        std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    // Each step runs only if the one before succeeded, so testing `cps` alone covers the folder
    // and both names.
    auto vitale = dir ? readerName(lecteurVitale) : std::nullopt;
    auto cps = vitale ? readerName(lecteurCps) : std::nullopt;
    if (!cps) return conversionFailed("Lec_InitLecteurs");
    auto* fn = instance().function<Lec_InitLecteurs_t>(F::Lec_InitLecteurs);
    return toResult(fn(dir, vitale->get(), cps->get(), &codeErreur));
}

std::int16_t JNApiLec::Lec_InformationsAPI(const Text& repertoire, std::int32_t& taille,
                                           ByteArray& xml, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    if (!dir) return conversionFailed("Lec_InformationsAPI");
    // Asked at the start and seldom after: its area is not kept for the card reads.
    NativeArea area(xml, kSlack);
    auto* fn = instance().function<Lec_InformationsAPI_t>(F::Lec_InformationsAPI);
    long r = fn(dir, &taille, area.get(), &codeErreur);
    // Comes out as the bytes really taken, whatever the result code: with a 1000-byte holder, a
    // reported 640 leaves 640 bytes and a reported 1200 is cut to 1000.
    taille = area.copyTo(xml, taille);
    return toResult(r);
}

namespace {
/// Texts are converted before the library is bound: a text it cannot take leaves it untouched.
template <class Bind>
std::int16_t openSession(Bind&& bind, const char* dir, const Text& appliAppelante,
                         std::int32_t& session, std::int32_t& codeErreur, const char* name) {
    auto appli = dir ? (appliAppelante ? encode(*appliAppelante) : NativeText()) : std::nullopt;
    if (!appli) return conversionFailed(name);
    Lec_OuvertureSession_t* fn = bind();
    return JNApiLec::toResult(fn(dir, appli->get(), &session, &codeErreur));
}
}  // namespace

std::int16_t JNApiLec::Lec_OuvertureSessionCPS(const Text& repertoire, const Text& appliAppelante,
                                               std::int32_t& session, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    // The lambda puts off loading and lookup until openSession has converted the texts; it runs
    // within this call, so the lock still covers it.
    return openSession(
        [this] { return instance().function<Lec_OuvertureSession_t>(F::Lec_OuvertureSessionCPS); },
        dir, appliAppelante, session, codeErreur, "Lec_OuvertureSessionCPS");
}

std::int16_t JNApiLec::Lec_OuvertureSessionVitale(const Text& repertoire,
                                                  const Text& appliAppelante, std::int32_t& session,
                                                  std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    return openSession(
        [this] {
            return instance().function<Lec_OuvertureSession_t>(F::Lec_OuvertureSessionVitale);
        },
        dir, appliAppelante, session, codeErreur, "Lec_OuvertureSessionVitale");
}

std::int16_t JNApiLec::Lec_IntroductionMstCPS(std::int32_t session, std::int32_t tempAttente,
                                              ByteArray& codeCivilite, ByteArray& nomPatronymique,
                                              std::int32_t& etatCarte, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    NativeArea civilite(codeCivilite, kSlack);
    NativeArea nom(nomPatronymique, kSlack);
    auto* fn = instance().function<Lec_IntroductionMstCPS_t>(F::Lec_IntroductionMstCPS);
    long r = fn(session, tempAttente, civilite.get(), nom.get(), &etatCarte, &codeErreur);
    // The library reports no lengths for these fields, so fixed ones are copied and the holders
    // resized: a 30-byte name holder comes back with 27 bytes, a 20-byte one keeps 20. getString
    // drops the zero padding.
    civilite.copyTo(codeCivilite, 2);
    nom.copyTo(nomPatronymique, 27);
    return toResult(r);
}

std::int16_t JNApiLec::Lec_ControleCPS(std::int32_t session, const Text& pin,
                                       ByteArray& finValidite, ByteArray& zone2,
                                       ByteArray& typeCarte, ByteArray& nbCodeIncorrect,
                                       ByteArray& zone5, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    // An absent PIN throws and one that cannot be encoded returns -1, both before the library is
    // called, so neither is presented to the card.
    auto code = encode(required(pin, "PIN"));
    if (!code) return conversionFailed("Lec_ControleCPS");
    NativeArea a1(finValidite, kSlack), a2(zone2, kSlack), a3(typeCarte, kSlack),
        a4(nbCodeIncorrect, kSlack), a5(zone5, kSlack);
    auto* fn = instance().function<Lec_ControleCPS_t>(F::Lec_ControleCPS);
    long r =
        fn(session, code->get(), a1.get(), a2.get(), a3.get(), a4.get(), a5.get(), &codeErreur);
    // Copied back whatever the result code, so the caller gets nbCodeIncorrect as the library left
    // it even when the control fails.
    a1.copyTo(finValidite, 8);
    a2.copyTo(zone2, 10);
    a3.copyTo(typeCarte, 2);
    a4.copyTo(nbCodeIncorrect, 1);
    a5.copyTo(zone5, 2);
    return toResult(r);
}

std::int16_t JNApiLec::Lec_IntroductionMstVitale(std::int32_t session, std::int32_t tempAttente,
                                                 std::int32_t& etatCarte,
                                                 std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    auto* fn = instance().function<Lec_IntroductionMstVitale_t>(F::Lec_IntroductionMstVitale);
    return toResult(fn(session, tempAttente, &etatCarte, &codeErreur));
}

std::int16_t JNApiLec::Lec_LectureVitale(std::int32_t sessionVitale, std::int32_t sessionCps,
                                         ByteArray& xml, std::int32_t& taille,
                                         std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    // No slack: the library learns the room through `taille`, which the caller must set no higher
    // than the size of `xml`.
    NativeArea area(xml, 0);
    auto* fn = instance().function<Lec_LectureVitale_t>(F::Lec_LectureVitale);
    long r = fn(sessionVitale, sessionCps, area.get(), &taille, &codeErreur);
    taille = area.copyTo(xml, taille);
    return toResult(r);
}

std::int16_t JNApiLec::Lec_LectureVitaleDonneesIdentification(std::int32_t sessionVitale,
                                                              ByteArray& xml, std::int32_t& taille,
                                                              std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    NativeArea area(xml, 0);
    auto* fn = instance().function<Lec_LectureVitaleDonneesIdentification_t>(
        F::Lec_LectureVitaleDonneesIdentification);
    long r = fn(sessionVitale, area.get(), &taille, &codeErreur);
    // The holder shrinks to the bytes read, so before another read both `xml` and `taille` must be
    // set to the full room again.
    taille = area.copyTo(xml, taille);
    return toResult(r);
}

std::int16_t JNApiLec::Lec_Dictionnaire(const Text& repertoire, std::int32_t table,
                                        const Text& code, const Text& code2, ByteArray& libelle,
                                        std::int32_t& taille, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    const char* dir = directory(repertoire);
    // An absent code throws, while an empty one passes: getDictionnaireLibelle sends an empty
    // second code outside the rights table. With an unusable folder neither code is looked at.
    auto c1 = dir ? encode(required(code, "code")) : std::nullopt;
    auto c2 = c1 ? encode(required(code2, "second code")) : std::nullopt;
    if (!c2) return conversionFailed("Lec_Dictionnaire");
    NativeArea area(libelle, 0);
    auto* fn = instance().function<Lec_Dictionnaire_t>(F::Lec_Dictionnaire);
    long r = fn(dir, table, c1->get(), c2->get(), area.get(), &taille, &codeErreur);
    taille = area.copyTo(libelle, taille);
    return toResult(r);
}

// Takes a number given by Lec_OuvertureSessionCPS; Vitale sessions have their own closing.
std::int16_t JNApiLec::Lec_FermetureSessionCPS(std::int32_t session, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    auto* fn = instance().function<Lec_FermetureSession_t>(F::Lec_FermetureSessionCPS);
    return toResult(fn(session, &codeErreur));
}

std::int16_t JNApiLec::Lec_FermetureSessionVitale(std::int32_t session, std::int32_t& codeErreur) {
    std::lock_guard lock(callLock);
    auto* fn = instance().function<Lec_FermetureSession_t>(F::Lec_FermetureSessionVitale);
    return toResult(fn(session, &codeErreur));
}

// Each call makes a new layer with its own folder cache and library binding, though all layers
// share callLock. Nothing is loaded yet.
std::shared_ptr<IApiLec> FabriqueAccesApiLec::getAccesApiLec(
    std::int32_t type, std::optional<std::string> libFilePath) {
    if (type != TYPE_ACCES_JNA)
        throw std::invalid_argument("Seul le paramTYPE_ACCES_JNA est admissible.");
    return std::make_shared<JNApiLec>(std::move(libFilePath));
}

}  // namespace mivora::vitale::internal
