// A stand-in for the Vitale card-reading library, driven by a scenario file (see README.md).
// It exports the entry points the agent calls and records each call in a log that tests read.
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vitale/internal/ApiLecAbi.hpp"

namespace json = boost::json;

namespace {

// One entry of the scenario's reader list. Only Lec_ListeLecteurs uses these values, and it copies
// them into the caller's array.
struct Reader {
    std::string name;  // raw bytes
    int modeAcces = 1;
    // When empty, the type is worked out anew at each listing, so a trigger that inserts or
    // removes a card shows in the next one.
    std::optional<int> typeCarte;  // fixed, else from the cards it holds
    std::string holds;             // "vitale", "cps", "both" or ""
    int numLect = 0;
};

// The CPS card as the scenario sets it. The triggers change `inserted`, and Lec_ControleCPS
// changes `wrongCodes`, which lasts from one call to the next until a code is accepted or the
// scenario is reloaded.
struct Cps {
    bool inserted = false;
    std::string civilite, nom, pin, typeCarte = "00", finValidite = "20301231";
    int etat = 0;
    int wrongCodes = 0;
};

// The Vitale card. `xml` answers the full read and `identXml` the identification read; once
// `swapped` is set, a non-empty `swapXml` answers both.
struct Vitale {
    bool inserted = false;
    int etat = 0;
    std::string xml, identXml, swapXml;
    bool swapped = false;
};

/// One scripted result: returned at once, or, `withOutput`, in place of the call's own success.
struct Scripted {
    // The code handed back to the caller. With `withOutput` it replaces only a success, so a call
    // that fails for its own reason keeps its own code.
    long result = 0;
    bool withOutput = false;
};

// An action run at the end of the call numbered `call` (counted from 1) to the function `on`.
struct Trigger {
    std::string on;
    int call = 1;
    std::string action;
};

// The scenario together with all that the calls change in it. A reload replaces the whole object,
// so call counts, sessions and the effects of triggers start again from nothing.
struct State {
    std::string scenarioPath;
    // The file's time and size when it was loaded; refresh() compares both to tell whether the
    // file changed.
    timespec mtime{};
    off_t size = -1;
    std::string folder;
    std::string log;
    std::vector<Reader> readers;
    // The count to report in place of the true one; the entries filled in still come from
    // `readers`.
    std::optional<int> readerCount;
    Cps cps;
    Vitale vitale;
    std::string informations;
    std::map<std::string, std::string> dictionary;  // "table/code" or "table/code|code2"
    bool dictionaryFullArea = false;
    std::optional<std::string> dictionaryAny;  // the label of every code the dictionary lacks
    // Per function, looked up by the name of each call without building a string.
    std::map<std::string, std::vector<std::optional<Scripted>>, std::less<>> results;
    // Entry k serves call k + 1 of the function. Unlike `results`, this list has no empty entries,
    // so sizes are scripted from the first call on.
    std::map<std::string, std::vector<std::int32_t>, std::less<>> sizes;
    std::map<std::string, int, std::less<>> delayMs;
    std::map<std::string, std::string, std::less<>> holdOn;  // function -> gate file
    std::vector<Trigger> triggers;
    // The number of calls so far for each function, those answered by a script included. It is the
    // index into `results` and `sizes` and what triggers are matched with.
    std::map<std::string, int, std::less<>> calls;
    std::map<int, std::string> sessions;  // number -> "cps" / "vitale"
    bool sharedSession = false;
    // Only grows until a reload, so the number of a closed or dropped session is not given out
    // again and stays unknown.
    int nextSession = 1;
};

// Guards `state` and the time of the last look in refresh(). A Call holds it while an entry point
// works, which is why the helpers below read `state` without locking.
std::mutex stateMutex;
State state;
// Atomic because it is counted before the mutex is taken: a call that still waits for the mutex
// already counts as running.
std::atomic<int> inFlight{0};

// Reads bytes unchanged. A file that cannot be opened gives an empty string: for a card that is an
// empty document, for the scenario it is a parse error, which refresh() catches.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing key and a value of another type both give the fallback, so a mistyped scenario field
// goes unnoticed here.
std::string str(const json::object& o, const char* key, const std::string& fallback = "") {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : fallback;
}
// A number that an int cannot hold exactly, such as 1.5, throws; refresh() catches it and drops
// the scenario.
int num(const json::object& o, const char* key, int fallback = 0) {
    const auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<int>() : fallback;
}
bool flag(const json::object& o, const char* key, bool fallback = false) {
    const auto* v = o.if_contains(key);
    return v && v->is_bool() ? v->get_bool() : fallback;
}

// Turns pairs of hex digits into bytes, so that a scenario can hold text that is not valid UTF-8.
// A last odd digit is ignored: "4A6F5" gives "Jo".
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

/// UTF-8 to ISO-8859-1, the dictionary's encoding ('?' for what it lacks).
std::string toLatin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        // Unsigned, since a plain char may be negative from 0x80 on and would then pass the ASCII
        // test below.
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // Joins the low 5 bits of the lead byte and the low 6 of the next: C3 A9 gives (3 <<
            // 6) | 0x29 = 0xE9, the Latin-1 code of the same letter.
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            // Two bytes reach up to 0x7FF, but Latin-1 ends at 0xFF: C5 93 gives 0x153 and becomes
            // '?'.
            out += cp < 0x100 ? static_cast<char>(cp) : '?';
            i += 2;
        } else {
            // A three-byte character such as E2 82 AC becomes a single '?', not one for each byte.
            // The index may pass the end of the text, which just ends the loop.
            out += '?';
            i += (c & 0xF0) == 0xE0 ? 3 : 4;
        }
    }
    return out;
}

// Resolves a file against the scenario's folder. An empty name stays empty, so a log that is not
// given stays off instead of naming the folder.
std::string relative(const std::string& folder, const std::string& file) {
    if (file.empty() || file[0] == '/') return file;
    return folder + "/" + file;
}

// Fills a fresh State and installs it as the last step, so an exception halfway leaves no mix of
// two scenarios. The caller must hold stateMutex.
void load(const std::string& path, const struct stat& st) {
    State s;
    s.scenarioPath = path;
    // These come from a stat made before the file is read. If the file is written in between, the
    // next look finds a newer time or size and loads it again.
    s.mtime = st.st_mtim;
    s.size = st.st_size;
    s.folder = path.substr(0, path.find_last_of('/'));
    json::value v = json::parse(readFile(path));
    const auto& o = v.as_object();
    s.log = relative(s.folder, str(o, "log"));
    if (const auto* rs = o.if_contains("readers")) {
        for (const auto& r : rs->as_array()) {
            const auto& ro = r.as_object();
            Reader reader;
            // The hex form wins when both are given.
            reader.name = ro.contains("nameHex") ? fromHex(str(ro, "nameHex")) : str(ro, "name");
            reader.modeAcces = num(ro, "modeAcces", 1);
            // Tested by presence, not by value, so that a fixed type of 0 differs from no fixed
            // type.
            if (ro.contains("typeCarte")) reader.typeCarte = num(ro, "typeCarte");
            reader.holds = str(ro, "holds");
            reader.numLect = num(ro, "numLect");
            s.readers.push_back(reader);
        }
    }
    if (o.contains("readerCount")) s.readerCount = num(o, "readerCount");
    if (const auto* c = o.if_contains("cps")) {
        const auto& co = c->as_object();
        // Naming the card in the scenario is enough to insert it; without a "cps" object it stays
        // out until a trigger inserts it.
        s.cps.inserted = flag(co, "inserted", true);
        s.cps.civilite = str(co, "civilite");
        s.cps.nom = co.contains("nomHex") ? fromHex(str(co, "nomHex")) : str(co, "nom");
        s.cps.pin = str(co, "pin");
        s.cps.typeCarte = str(co, "typeCarte", "00");
        s.cps.finValidite = str(co, "finValidite", "20301231");
        s.cps.etat = num(co, "etat");
        s.cps.wrongCodes = num(co, "wrongCodes");
    }
    if (const auto* c = o.if_contains("vitale")) {
        const auto& co = c->as_object();
        s.vitale.inserted = flag(co, "inserted", true);
        s.vitale.etat = num(co, "etat");
        s.vitale.xml = readFile(relative(s.folder, str(co, "xml")));
        // Without a document of its own, the identification read returns the same one as the full
        // read.
        s.vitale.identXml = co.contains("identXml")
                                ? readFile(relative(s.folder, str(co, "identXml")))
                                : s.vitale.xml;
        if (co.contains("swapXml"))
            s.vitale.swapXml = readFile(relative(s.folder, str(co, "swapXml")));
    }
    if (o.contains("informations"))
        s.informations = readFile(relative(s.folder, str(o, "informations")));
    // Comes after the file so that text written in the scenario replaces it when both are given.
    if (o.contains("informationsText")) s.informations = str(o, "informationsText");
    if (const auto* d = o.if_contains("dictionary")) {
        // The keys are joined as Lec_Dictionnaire builds them: code "10" of table "3" is stored
        // under "3/10", and a pair of codes must be written "10|2" in the scenario.
        for (const auto& table : d->as_object())
            for (const auto& entry : table.value().as_object())
                s.dictionary[std::string(table.key()) + "/" + std::string(entry.key())] =
                    toLatin1(std::string(entry.value().as_string()));
    }
    s.dictionaryFullArea = flag(o, "dictionaryFullArea");
    if (o.contains("dictionaryAny")) s.dictionaryAny = toLatin1(str(o, "dictionaryAny"));
    if (const auto* r = o.if_contains("results")) {
        for (const auto& fn : r->as_object()) {
            for (const auto& x : fn.value().as_array()) {
                // Stays empty for a null, which holds the place of a call that runs normally: with
                // [null, 11] the first call does its own work and the second returns 11.
                std::optional<Scripted> scripted;
                if (x.is_object())
                    scripted = Scripted{x.as_object().at("result").to_number<long>(),
                                        flag(x.as_object(), "output")};
                else if (!x.is_null())
                    scripted = Scripted{x.to_number<long>()};
                s.results[std::string(fn.key())].push_back(scripted);
            }
        }
    }
    s.sharedSession = flag(o, "sharedSession");
    if (const auto* r = o.if_contains("sizes")) {
        // Values are read as 64 bits and then cut to 32, so 4294967295 is accepted and reported as
        // -1.
        for (const auto& fn : r->as_object())
            for (const auto& x : fn.value().as_array())
                s.sizes[std::string(fn.key())].push_back(
                    static_cast<std::int32_t>(x.to_number<std::int64_t>()));
    }
    if (const auto* r = o.if_contains("delayMs"))
        for (const auto& fn : r->as_object())
            s.delayMs[std::string(fn.key())] = fn.value().to_number<int>();
    if (const auto* r = o.if_contains("holdOn"))
        for (const auto& fn : r->as_object())
            s.holdOn[std::string(fn.key())] =
                relative(s.folder, std::string(fn.value().as_string()));
    if (const auto* r = o.if_contains("triggers")) {
        for (const auto& t : r->as_array()) {
            const auto& to = t.as_object();
            s.triggers.push_back({str(to, "on"), num(to, "call", 1), str(to, "do")});
        }
    }
    // From here the next call of each function is number 1 again and earlier session numbers are
    // unknown.
    state = std::move(s);
}

/// Reloads the scenario when the variable names another file or the file changed.
void refresh() {
    // Without the variable the state is left as it is; at the start that means no readers, no
    // cards and no log.
    const char* path = std::getenv("APILEC_SCENARIO");
    if (!path) return;
    // The same file is looked at again at most every 100 ms: a call costs no file-system lookup.
    // The coarse clock (a few milliseconds of resolution) is read without a hardware counter.
    static std::int64_t lastLookMs = 0;
    // Safe to keep in a plain static only because refresh() runs under stateMutex.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Seconds and nanoseconds in whole milliseconds: 12 s and 345678901 ns give 12345.
    const std::int64_t nowMs = std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    // Another path skips the wait and is loaded at once; a change to the same file may go unseen
    // for up to 100 ms.
    if (state.scenarioPath == path && nowMs - lastLookMs < 100) return;
    lastLookMs = nowMs;
    struct stat st {};
    // A file that is missing for a moment, as while it is being replaced, keeps the scenario
    // already loaded.
    if (stat(path, &st) != 0) return;
    // Nanoseconds count too: two writes within the same second may leave the size equal.
    if (state.scenarioPath == path && state.size == st.st_size &&
        state.mtime.tv_sec == st.st_mtim.tv_sec && state.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    try {
        load(path, st);
    } catch (const std::exception&) {
        // Starts from nothing rather than keep the former scenario. The path is then empty as
        // well, so the next call tries the file again without the 100 ms wait. Catching here also
        // keeps the exception from crossing the C entry points.
        state = State{};
    }
}

// Keeps a log line splittable on spaces: a space inside a value is escaped, and so is the
// backslash that opens an escape. "AB C" is written AB\x20C.
std::string escape(const char* text) {
    if (!text) return "(null)";
    std::string out;
    // Read as unsigned so that the byte 0xE9 prints as \xE9 and not as a sign-extended int.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p >= 0x7F || *p == '\\' || *p == ' ') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

bool zeroed(const void* area, std::size_t n) {
    // The first byte is zero and every byte equals the next: a card area is checked at memory
    // speed.
    const auto* p = static_cast<const unsigned char*>(area);
    // With n = 4, bytes 0 to 2 are compared with bytes 1 to 3, so a zero in front spreads to the
    // last. The test for n = 0 comes first because n - 1 would wrap and p[0] might not be there.
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

/// One call: counts overlaps, waits the scripted delay, then holds the state while it runs.
class Call {
  public:
    // Keeps only a view of `fn`, which must outlive the object; the callers pass string literals.
    // On return the mutex is held, the scenario is fresh and the call has its number.
    explicit Call(const char* fn) : fn_(fn) {
        // Counted before the mutex is asked for; counted after, the calls would be one behind the
        // other and no overlap would be seen. The call that comes second is the one marked.
        overlap_ = inFlight.fetch_add(1) > 0;
        int delay = 0;
        std::string gate;
        {
            // Leaving this block releases the mutex unless it was moved into `lock_`, so other
            // calls can run while this one pauses.
            std::unique_lock lock(stateMutex);
            refresh();
            auto it = state.delayMs.find(fn_);
            if (it != state.delayMs.end()) delay = it->second;
            if (auto h = state.holdOn.find(fn_); h != state.holdOn.end()) gate = h->second;
            // Without a pause the state is held from here to the end of the call.
            if (delay == 0 && gate.empty()) lock_ = std::move(lock);
        }
        // Slept without the mutex, otherwise a slow call would block the others instead of
        // overlapping with them.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // The gate is taken by renaming it: one call waits on it, until the test removes it.
        if (const std::string held = gate + ".held";
            !gate.empty() && std::rename(gate.c_str(), held.c_str()) == 0) {
            // Only the call whose rename succeeded comes here; for the others the gate file is
            // gone and they go straight on. It looks every 2 ms until the renamed file disappears.
            struct stat st {};
            while (stat(held.c_str(), &st) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // After a pause the scenario may have changed, so it is looked at again before anything is
        // read from it.
        if (!lock_.owns_lock()) {
            lock_ = std::unique_lock(stateMutex);
            refresh();
        }
        // Found by view first, so the key string is built only at a function's first call since
        // the last load.
        auto counted = state.calls.find(fn_);
        if (counted == state.calls.end()) counted = state.calls.emplace(fn_, 0).first;
        // Numbered after the last refresh and under the mutex, so a reload restarts at 1 and two
        // calls cannot share a number.
        number_ = ++counted->second;
        // The line is built only when there is a log to write it to.
        if (!state.log.empty()) {
            line_.emplace();
            *line_ << fn_;
        }
    }
    // Runs after the result is set and while the mutex is still held: log lines come out whole and
    // in the order the calls end.
    ~Call() {
        if (line_) {
            *line_ << " result=" << result_;
            if (overlap_) *line_ << " overlap=1";
            // Opened for each line and closed at once, so a test can read the line as soon as the
            // next call starts.
            std::ofstream out(state.log, std::ios::app);
            out << line_->str() << '\n';
        }
        // Comes after the call's own work, so the effect is seen from the next call on:
        // removeVitale on the second read still lets that read succeed.
        for (const auto& t : state.triggers)
            if (t.on == fn_ && t.call == number_) act(t.action);
        // Released before the counter goes down; a call that starts between the two is still
        // marked as overlapping.
        lock_.unlock();
        inFlight.fetch_sub(1);
    }
    // A copy would log the call, run its triggers and lower the counter a second time.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    /// A text argument, escaped only when the line is written.
    Call& text(const char* name, const char* value) {
        if (line_) *line_ << ' ' << name << '=' << escape(value);
        return *this;
    }
    // Written as it is, without escaping, so it suits numbers and fixed words; text from the
    // caller goes through text().
    template <class T>
    Call& arg(const char* name, const T& value) {
        if (line_) *line_ << ' ' << name << '=' << value;
        return *this;
    }

    /// The scripted result this call returns at once, without effect, if any.
    std::optional<long> scripted() {
        // An entry with output is passed over here so that the call fills its areas first; done()
        // then puts the scripted code in place.
        auto entry = scriptedEntry();
        if (!entry || entry->withOutput) return std::nullopt;
        return entry->result;
    }
    /// The size this call reports instead of the true one, if scripted.
    std::int32_t size(std::int32_t actual) {
        auto it = state.sizes.find(fn_);
        // Calls past the end of the list report the true size.
        if (it == state.sizes.end() || it->second.size() < static_cast<std::size_t>(number_))
            return actual;
        return it->second[static_cast<std::size_t>(number_) - 1];
    }
    /// The call's result: its own, or on success the one scripted to come with its output.
    long done(long r) {
        // Only a success is replaced: with 11 scripted with output, a read without a session still
        // returns kUnknownSession.
        if (auto entry = scriptedEntry(); r == 0 && entry && entry->withOutput) r = entry->result;
        // Kept for the log line, so each way out of an entry point must pass through done();
        // otherwise the line would say 0.
        result_ = r;
        return r;
    }

  private:
    std::optional<Scripted> scriptedEntry() const {
        auto it = state.results.find(fn_);
        // Call 3 needs a list of at least 3 entries; past the end the call behaves normally, as it
        // does for a null.
        if (it == state.results.end() || it->second.size() < static_cast<std::size_t>(number_))
            return std::nullopt;
        return it->second[static_cast<std::size_t>(number_) - 1];
    }

    // Changes `state` directly, so it needs the mutex that the Call still holds. An unknown action
    // does nothing.
    static void act(const std::string& action) {
        if (action == "insertVitale") state.vitale.inserted = true;
        if (action == "removeVitale") state.vitale.inserted = false;
        if (action == "swapVitale") state.vitale.swapped = true;
        if (action == "insertCps") state.cps.inserted = true;
        if (action == "removeCps") state.cps.inserted = false;
        // Numbers handed out before are unknown from now on, as `nextSession` is not reset.
        if (action == "dropSessions") state.sessions.clear();
    }

    std::string_view fn_;
    bool overlap_ = false;
    std::unique_lock<std::mutex> lock_;
    int number_ = 0;
    long result_ = 0;
    std::optional<std::ostringstream> line_;
};

// Returned by the two calls that wait for a card when none is inserted. They answer at once: the
// wait asked for is only logged.
constexpr long kTimeout = 25;
// Returned when a read or the code check finds the card gone after the session was opened.
constexpr long kCardAbsent = 11;
// Returned only with a shared session, when a Vitale session is asked for while a CPS one is open.
constexpr long kSessionOpen = 21;
// The number was not given out, was closed or dropped, or belongs to a session of the other kind.
constexpr long kUnknownSession = 26;
constexpr long kPinRefused = 41;
[[maybe_unused]] constexpr long kNoLabel = 54;  // unused in the build without Lec_Dictionnaire
// A bit of the CPS card's `etat`, whatever the other bits: 5 & 4 is not zero, so the code counts
// as active.
constexpr int kCodeActive = 0x04;
constexpr std::size_t kInformationsArea = 100000;

/// A session of that kind; with a shared session, a CPS session also serves the Vitale calls.
bool knownSession(int session, const std::string& kind) {
    auto it = state.sessions.find(session);
    if (it == state.sessions.end()) return false;
    return it->second == kind || (state.sharedSession && kind == "vitale" && it->second == "cps");
}

bool cpsSessionOpen() {
    for (const auto& [number, kind] : state.sessions)
        if (kind == "cps") return true;
    return false;
}

// The library's areas are counted or fixed-width, never terminated.
void put(char* area, const std::string& text, std::size_t size) {
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(area, text.data(), std::min(text.size(), size));
}

// The result refers into `state` and is valid only while the Call holds the mutex. Without a
// replacement document, a swap changes nothing.
const std::string& cardXml(bool ident) {
    if (state.vitale.swapped && !state.vitale.swapXml.empty()) return state.vitale.swapXml;
    return ident ? state.vitale.identXml : state.vitale.xml;
}

// Shared by both kinds. A result scripted without output leaves `*session` untouched and opens
// nothing; one scripted with output opens the session and then reports the code.
long openSession(const char* fn, const char* kind, const char* dir, const char* appli,
                 std::int32_t* session, std::int32_t* err) {
    Call c(fn);
    c.text("dir", dir).text("appli", appli).arg("session", *session).arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    if (state.sharedSession && std::string(kind) == "vitale" && cpsSessionOpen())
        return c.done(kSessionOpen);
    *session = state.nextSession++;
    state.sessions[*session] = kind;
    return c.done(0);
}

// The kind must match, so a CPS number does not close a Vitale session. With a shared session the
// Vitale close does accept the CPS number, and then removes that session.
long closeSession(const char* fn, const char* kind, std::int32_t session, std::int32_t* err) {
    Call c(fn);
    c.arg("session", session).arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    if (!knownSession(session, kind)) return c.done(kUnknownSession);
    state.sessions.erase(session);
    return c.done(0);
}

// Works on the caller's Call, which has already logged its session numbers and under whose name
// results and sizes are looked up.
long readCard(const char* fn, bool ident, std::int32_t sv, char* xml, std::int32_t* size,
              std::int32_t* err, Call& c) {
    c.arg("size", *size)
        .arg("zeroed", zeroed(xml, static_cast<std::size_t>(std::max(*size, 0))) ? "yes" : "no")
        .arg("err", *err);
    (void)fn;
    // The script comes first, then the session, then the card: without a session the answer is
    // kUnknownSession even if the card is out as well.
    if (auto r = c.scripted()) return c.done(*r);
    if (!knownSession(sv, "vitale")) return c.done(kUnknownSession);
    if (!state.vitale.inserted) return c.done(kCardAbsent);
    const auto& doc = cardXml(ident);
    // A document longer than the area is cut and the call still succeeds: 1200 bytes into 640
    // copies 640. A negative size counts as 0.
    auto n = std::min(doc.size(), static_cast<std::size_t>(std::max(*size, 0)));
    put(xml, doc, n);
    *size = c.size(static_cast<std::int32_t>(n));
    return c.done(0);
}

}  // namespace

extern "C" {

// The caller's array must have room for four entries, since all four are checked for zeros
// whatever `*nb` says.
__attribute__((visibility("default"))) ApiLecResult Lec_ListeLecteurs(const char* dir,
                                                                      InfosLecteur* lecteurs,
                                                                      std::int32_t* nb,
                                                                      std::int32_t* err) {
    Call c("Lec_ListeLecteurs");
    c.text("dir", dir)
        .arg("count", *nb)
        .arg("zeroed", zeroed(lecteurs, 4 * sizeof(InfosLecteur)) ? "yes" : "no")
        .arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    // At most four entries are filled, but the count reported is not cut: six readers fill four
    // entries and give 6.
    std::size_t n = std::min<std::size_t>(state.readers.size(), 4);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = state.readers[i];
        InfosLecteur& l = lecteurs[i];
        // A name as long as the field has no terminator; after a shorter one the bytes stay as the
        // caller left them.
        std::memcpy(l.nom_ressource, r.name.data(),
                    std::min<std::size_t>(r.name.size(), sizeof l.nom_ressource));
        l.mode_acces = static_cast<std::int8_t>(r.modeAcces);
        l.num_lect = static_cast<std::int16_t>(r.numLect);
        if (r.typeCarte) {
            l.type_carte = static_cast<std::int16_t>(*r.typeCarte);
        } else {
            // The Vitale card wins when a reader holds both: type 1 with both in, 2 once the
            // Vitale card is removed, 0 when neither is there.
            bool vitale = (r.holds == "vitale" || r.holds == "both") && state.vitale.inserted;
            bool cps = (r.holds == "cps" || r.holds == "both") && state.cps.inserted;
            l.type_carte = static_cast<std::int16_t>(vitale ? 1 : cps ? 2 : 0);
        }
    }
    *nb = state.readerCount.value_or(static_cast<int>(state.readers.size()));
    return c.done(0);
}

// Changes nothing in the state: the arguments are only logged, and the result is 0 unless
// scripted.
__attribute__((visibility("default"))) ApiLecResult Lec_InitLecteurs(const char* dir,
                                                                     const char* vitale,
                                                                     const char* cps,
                                                                     std::int32_t* err) {
    Call c("Lec_InitLecteurs");
    c.text("dir", dir).text("vitale", vitale).text("cps", cps).arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    return c.done(0);
}

__attribute__((visibility("default"))) ApiLecResult Lec_InformationsAPI(const char* dir,
                                                                        std::int32_t* size,
                                                                        char* xml,
                                                                        std::int32_t* err) {
    Call c("Lec_InformationsAPI");
    c.text("dir", dir)
        .arg("size", *size)
        .arg("zeroed", zeroed(xml, static_cast<std::size_t>(std::max(*size, 0))) ? "yes" : "no")
        .arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    // The caller passes 640 but gives an area of kInformationsArea bytes: the document may be
    // longer.
    auto n = std::min(state.informations.size(), kInformationsArea);
    put(xml, state.informations, n);
    *size = c.size(static_cast<std::int32_t>(n));
    return c.done(0);
}

__attribute__((visibility("default"))) ApiLecResult Lec_OuvertureSessionCPS(const char* dir,
                                                                            const char* appli,
                                                                            std::int32_t* session,
                                                                            std::int32_t* err) {
    return openSession("Lec_OuvertureSessionCPS", "cps", dir, appli, session, err);
}

__attribute__((visibility("default"))) ApiLecResult Lec_OuvertureSessionVitale(
    const char* dir, const char* appli, std::int32_t* session, std::int32_t* err) {
    return openSession("Lec_OuvertureSessionVitale", "vitale", dir, appli, session, err);
}

__attribute__((visibility("default"))) ApiLecResult Lec_IntroductionMstCPS(
    std::int32_t session, std::int32_t wait, char* civilite, char* nom, std::int32_t* etat,
    std::int32_t* err) {
    Call c("Lec_IntroductionMstCPS");
    c.arg("session", session)
        .arg("wait", wait)
        .arg("etat", *etat)
        .arg("zeroed", zeroed(civilite, 2) && zeroed(nom, 27) ? "yes" : "no")
        .arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    if (!knownSession(session, "cps")) return c.done(kUnknownSession);
    if (!state.cps.inserted) return c.done(kTimeout);
    // Fixed widths of 2 and 27 bytes: longer text is cut, and shorter text leaves the rest as the
    // caller passed it.
    put(civilite, state.cps.civilite, 2);
    put(nom, state.cps.nom, 27);
    *etat = state.cps.etat;
    return c.done(0);
}

__attribute__((visibility("default"))) ApiLecResult Lec_ControleCPS(
    std::int32_t session, const char* pin, char* finValidite, char* zone2, char* typeCarte,
    char* nbCodeIncorrect, char* zone5, std::int32_t* err) {
    Call c("Lec_ControleCPS");
    // Each output area is checked over its full width before any is written, as the log must show
    // what the caller passed.
    bool clean = zeroed(finValidite, 8) && zeroed(zone2, 10) && zeroed(typeCarte, 2) &&
                 zeroed(nbCodeIncorrect, 1) && zeroed(zone5, 2);
    c.arg("session", session).text("pin", pin).arg("zeroed", clean ? "yes" : "no").arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    if (!knownSession(session, "cps")) return c.done(kUnknownSession);
    if (!state.cps.inserted) return c.done(kCardAbsent);
    bool active = (state.cps.etat & kCodeActive) != 0;
    // With the code already active, any code is accepted, even none. The null test comes first
    // because a string cannot be compared with a null pointer.
    if (!active && (!pin || state.cps.pin != pin)) {
        ++state.cps.wrongCodes;
        // The count goes on rising but is shown as a single digit: 3 gives '3', 12 gives '9'. The
        // other areas stay untouched on a refusal.
        nbCodeIncorrect[0] = static_cast<char>('0' + std::min(state.cps.wrongCodes, 9));
        return c.done(kPinRefused);
    }
    // An accepted code clears earlier refusals, those set by the scenario included.
    state.cps.wrongCodes = 0;
    put(finValidite, state.cps.finValidite, 8);
    put(zone2, "0000000000", 10);
    put(typeCarte, state.cps.typeCarte, 2);
    nbCodeIncorrect[0] = '0';
    put(zone5, "00", 2);
    return c.done(0);
}

__attribute__((visibility("default"))) ApiLecResult Lec_IntroductionMstVitale(std::int32_t session,
                                                                              std::int32_t wait,
                                                                              std::int32_t* etat,
                                                                              std::int32_t* err) {
    Call c("Lec_IntroductionMstVitale");
    c.arg("session", session).arg("wait", wait).arg("etat", *etat).arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    if (!knownSession(session, "vitale")) return c.done(kUnknownSession);
    if (!state.vitale.inserted) return c.done(kTimeout);
    *etat = state.vitale.etat;
    return c.done(0);
}

// The CPS session `sc` is only logged; the read depends on `sv` alone.
__attribute__((visibility("default"))) ApiLecResult Lec_LectureVitale(std::int32_t sv,
                                                                      std::int32_t sc, char* xml,
                                                                      std::int32_t* size,
                                                                      std::int32_t* err) {
    Call c("Lec_LectureVitale");
    c.arg("vitale", sv).arg("cps", sc);
    return readCard("Lec_LectureVitale", false, sv, xml, size, err, c);
}

__attribute__((visibility("default"))) ApiLecResult Lec_LectureVitaleDonneesIdentification(
    std::int32_t sv, char* xml, std::int32_t* size, std::int32_t* err) {
    Call c("Lec_LectureVitaleDonneesIdentification");
    c.arg("vitale", sv);
    return readCard("Lec_LectureVitaleDonneesIdentification", true, sv, xml, size, err, c);
}

#ifndef APILEC_SIM_WITHOUT_DICTIONNAIRE
__attribute__((visibility("default"))) ApiLecResult Lec_Dictionnaire(
    const char* dir, std::int32_t table, const char* code, const char* code2, char* libelle,
    std::int32_t* size, std::int32_t* err) {
    Call c("Lec_Dictionnaire");
    c.text("dir", dir)
        .arg("table", table)
        .text("code", code)
        .text("code2", code2)
        .arg("size", *size)
        .arg("zeroed", zeroed(libelle, static_cast<std::size_t>(std::max(*size, 0))) ? "yes" : "no")
        .arg("err", *err);
    if (auto r = c.scripted()) return c.done(*r);
    const std::string* label = nullptr;
    // With an empty dictionary no key is built, which keeps lookups cheap when only
    // `dictionaryAny` is set.
    if (!state.dictionary.empty()) {
        // Must match the keys made by load(): table 3 with "10" and "2" looks up "3/10|2", and an
        // empty second code counts as none.
        std::string key = std::to_string(table) + "/" + (code ? code : "");
        if (code2 && *code2) key += std::string("|") + code2;
        if (auto it = state.dictionary.find(key); it != state.dictionary.end()) label = &it->second;
    }
    // Used only after the lookup failed, so a label given for the code wins over the general one.
    if (!label && state.dictionaryAny) label = &*state.dictionaryAny;
    if (!label) return c.done(kNoLabel);
    auto room = static_cast<std::size_t>(std::max(*size, 0));
    auto n = std::min(label->size(), room);
    // A label longer than the area is cut. With `dictionaryFullArea` the size reported below is
    // the whole area, so the caller has to find the label's end itself.
    put(libelle, *label, n);
    *size = c.size(static_cast<std::int32_t>(state.dictionaryFullArea ? room : n));
    return c.done(0);
}
#endif

__attribute__((visibility("default"))) ApiLecResult Lec_FermetureSessionCPS(std::int32_t session,
                                                                            std::int32_t* err) {
    return closeSession("Lec_FermetureSessionCPS", "cps", session, err);
}

__attribute__((visibility("default"))) ApiLecResult Lec_FermetureSessionVitale(std::int32_t session,
                                                                               std::int32_t* err) {
    return closeSession("Lec_FermetureSessionVitale", "vitale", session, err);
}

}  // extern "C"
