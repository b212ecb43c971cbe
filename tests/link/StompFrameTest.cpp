/*
 * Checks the bytes encodeFrame gives for a frame and how StompDecoder turns chunks of bytes back
 * into frames. A decoder takes input through feed and is then drained through next, which yields a
 * frame, yields nothing while more bytes are needed, or throws StompProtocolError. An unfinished
 * frame stays in the decoder between chunks, so the same input is cut at different points and must
 * give the same frames. The other tests cover refusal: bad input has to be noticed at the byte
 * that decides it, and the size bound has to hold before a frame is complete.
 */
#include <gtest/gtest.h>

#include "agent/link/StompFrame.hpp"

using namespace mivora::agent::link;
using namespace std::string_literals;

namespace {
// Drains the decoder after each chunk, because one chunk may complete several frames or none. An
// empty result from next() means that it needs more bytes, not that the input is over.
std::vector<StompFrame> decodeAll(StompDecoder& d, const std::vector<std::string>& chunks) {
    std::vector<StompFrame> out;
    for (const auto& c : chunks) {
        d.feed(c);
        while (auto f = d.next()) out.push_back(std::move(*f));
    }
    return out;
}
}  // namespace

TEST(StompFrame, encodesSendWithEscapedHeadersAndNul) {
    // In a SEND header the colon becomes \c, the line feed \n and the backslash \\. The expected
    // text needs the s suffix: a plain literal would stop at its NUL, and the frame's terminator
    // would go unchecked.
    StompFrame f{"SEND", {{"destination", "/a:b\nc\\d"}, {"content-length", "2"}}, "{}"};
    EXPECT_EQ(encodeFrame(f), "SEND\ndestination:/a\\cb\\nc\\\\d\ncontent-length:2\n\n{}\0"s);
}

TEST(StompFrame, connectHeadersAreNotEscaped) {
    StompFrame f{"CONNECT", {{"accept-version", "1.1,1.2"}, {"heart-beat", "30000,30000"}}, ""};
    EXPECT_EQ(encodeFrame(f), "CONNECT\naccept-version:1.1,1.2\nheart-beat:30000,30000\n\n\0"s);
}

TEST(StompDecoder, decodesFramesHowEverTheyArrive) {
    // This body contains a NUL, so its end can be found only through the content-length of 5. The
    // second frame has no content-length and ends at its first NUL; it also uses CR LF line ends.
    const std::string a = "MESSAGE\ndestination:/topic/cps/x\ncontent-length:5\n\nab\0cd\0"s;
    const std::string b = "MESSAGE\r\ndestination:/topic/vitale/x\r\n\r\n{\"k\":1}\0"s;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t frames;
        std::size_t heartbeats;
    };
    // A line end between frames counts as one heart-beat, whether LF or CR LF. The case with five
    // adds up as 1 for the first chunk, 1 before and 2 after the first frame, and 1 at the end.
    const std::vector<Case> cases = {
        {"one message each", {a, b}, 2, 0},
        {"coalesced in one message", {a + b}, 2, 0},
        {"split byte by byte",
         [&] {
             std::vector<std::string> v;
             for (char c : a + b) v.emplace_back(1, c);
             return v;
         }(),
         2, 0},
        {"split inside the body of known length", {a.substr(0, 40), a.substr(40), b}, 2, 0},
        {"heart-beats between frames", {"\n", "\r\n" + a + "\n\n", b, "\n"}, 2, 5},
        {"carriage return split from its line feed", {"\r", "\n" + b}, 1, 1},
    };
    for (const auto& c : cases) {
        StompDecoder d;
        auto frames = decodeAll(d, c.chunks);
        ASSERT_EQ(frames.size(), c.frames) << c.name;
        EXPECT_EQ(frames[0].command, "MESSAGE") << c.name;
        // The case with a single frame carries the second message alone, so these positions would
        // not fit it.
        if (c.frames == 2) {
            EXPECT_EQ(frames[0].body, "ab\0cd"s) << c.name;
            EXPECT_EQ(frames[0].header("destination"), "/topic/cps/x") << c.name;
            EXPECT_EQ(frames[1].body, "{\"k\":1}") << c.name;
            EXPECT_EQ(frames[1].header("destination"), "/topic/vitale/x") << c.name;
        }
        EXPECT_EQ(d.takeHeartbeats(), c.heartbeats) << c.name;
    }
}

TEST(StompDecoder, unescapesHeadersAndKeepsTheFirstOfRepeatedOnes) {
    StompDecoder d;
    d.feed("MESSAGE\ndestination:/a\\cb\\n\\\\\ndestination:/other\nempty:\n\n\0"s);
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header("destination"), "/a:b\n\\");
    // A header present without a value gives an empty string, while an absent one gives no value
    // at all; callers can tell the two apart.
    EXPECT_EQ(f->header("empty"), "");
    EXPECT_FALSE(f->header("missing"));
}

TEST(StompDecoder, rejectsMalformedFrames) {
    const std::vector<std::string> bad = {
        "message\n\n\0"s,                      // command not upper-case
        "MESSAGE\nno-colon\n\n\0"s,            // header without ':'
        "MESSAGE\nx:\\t\n\n\0"s,               // undefined escape
        "MESSAGE\ncontent-length:abc\n\n\0"s,  // length not a number
        "MESSAGE\ncontent-length:1\n\nxy\0"s,  // body longer than its length
        "\rX"s,                                // CR not followed by LF
    };
    for (const auto& text : bad) {
        // A new decoder for each text keeps one failure from touching the next. The call to feed
        // stands outside EXPECT_THROW, so the error has to come from next().
        StompDecoder d;
        d.feed(text);
        EXPECT_THROW((void)d.next(), StompProtocolError) << text;
    }
}

TEST(StompDecoder, refusesAFrameAsSoonAsItsCommandLineCannotBeACommand) {
    // Waiting for the blank line would take the next frame's lines as headers and lose it.
    struct Case {
        const char* name;
        std::string accepted;  // no error yet: a command may still follow
        std::string refusing;  // the bytes that show it cannot
    };
    const std::vector<Case> cases = {
        {"lower case", "", "m"},
        {"upper case but no command", "", "F"},
        {"a command's beginning ended by its line feed", "MESS", "\n"},
        {"a command's beginning ended by CR LF", "MESS", "\r"},
        {"a command with more letters", "MESSAGE", "S"},
        {"a control character after a command", "SEND", "\x01"},
        {"a NUL where a frame starts", "", "\0"s},
        {"garbage after heart-beats", "\n\r\n", "x"},
        {"a header line where a frame starts", "", "destination:/topic/cps/x\n"},
    };
    // A well-formed frame that follows the bad bytes. With it in the same chunk the decoder must
    // still throw, rather than skip ahead or swallow it.
    const std::string next = "MESSAGE\ndestination:/topic/cps/x\n\n{}\0"s;
    for (const auto& c : cases) {
        StompDecoder d;
        d.feed(c.accepted);
        EXPECT_FALSE(d.next()) << c.name;
        d.feed(c.refusing);
        EXPECT_THROW((void)d.next(), StompProtocolError) << c.name;
        StompDecoder whole;
        whole.feed(c.accepted + c.refusing + next);
        EXPECT_THROW((void)whole.next(), StompProtocolError) << c.name;
    }
    // Every beginning of a command is waited on, byte by byte, CR LF included.
    StompDecoder d;
    std::vector<std::string> commands;
    // CONNECT is itself a command and also the beginning of CONNECTED, so the decoder may not
    // settle on the shorter one. An error thrown on the way would fail the test.
    for (char ch : "CONNECTED\r\nversion:1.2\r\n\r\n\0RECEIPT\nreceipt-id:1\n\n\0"s) {
        d.feed(std::string(1, ch));
        while (auto f = d.next()) commands.push_back(f->command);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"CONNECTED", "RECEIPT"}));
}

TEST(StompDecoder, refusesAFrameAsSoonAsAHeaderLineIsBad) {
    // Waiting for the blank line would take the next frame's lines as this frame's headers.
    constexpr std::size_t cap = 1000;
    const std::string message = "MESSAGE\ndestination:/topic/cps/x\n";
    struct Case {
        const char* name;
        std::string accepted;  // no error yet: the line may still end well
        std::string refusing;  // the bytes that end it badly
    };
    // The bound is 1000 bytes. A length of 1001 breaks it alone; 960 breaks it with its headers,
    // since the 33 bytes of the message start and the 19 of the content-length line already make
    // 1012 with the body.
    const std::vector<Case> cases = {
        {"no colon", message + "no-colon", "\n"},
        {"no colon, CR LF", message + "no-colon\r", "\n"},
        {"an empty header name", message + ":value", "\n"},
        {"an undefined escape in a value", message + "x:a\\tb", "\n"},
        {"an undefined escape in a name", message + "a\\x:b", "\n"},
        {"an escape cut by the line end", message + "x:a\\", "\n"},
        {"a content-length that is not digits", message + "content-length:12a", "\n"},
        {"an empty content-length", message + "content-length:", "\n"},
        {"a negative content-length", message + "content-length:-1", "\n"},
        {"a content-length beyond the frame bound", message + "content-length:1001", "\n"},
        {"a content-length that cannot fit with its headers", message + "content-length:960", "\n"},
        {"a content-length beyond 64 bits", message + "content-length:99999999999999999999999",
         "\n"},
        {"a bare CR inside a name", message + "a\rb:c", "\n"},
        {"a bare CR inside a value", message + "x:a\rb", "\n"},
        {"a NUL ending the frame inside its headers", message + "x:y", "\0"s},
        {"a NUL as the first byte of a header line", message, "\0"s},
    };
    const std::string next = "MESSAGE\ndestination:/topic/cps/x\n\n{}\0"s;
    for (const auto& c : cases) {
        StompDecoder d(cap);
        d.feed(c.accepted);
        EXPECT_FALSE(d.next()) << c.name;
        d.feed(c.refusing);
        EXPECT_THROW((void)d.next(), StompProtocolError) << c.name;
        StompDecoder whole(cap);
        whole.feed(c.accepted + c.refusing + next);
        EXPECT_THROW((void)whole.next(), StompProtocolError) << c.name;
    }
    // What the rules allow: escapes in frames that use them, raw values in CONNECTED, a repeated
    // content-length that only its first value counts for.
    StompDecoder d(cap);
    d.feed(
        "MESSAGE\nx:a\\c\\\\\\n\\r\ncontent-length:2\ncontent-length:zz\n\nab\0"s
        "CONNECTED\nx:a\\tb:c\n\n\0"s);
    auto first = d.next();
    ASSERT_TRUE(first);
    // The four escapes \c, \\, \n and \r decode to colon, backslash, line feed and carriage
    // return.
    EXPECT_EQ(first->header("x"), "a:\\\n\r");
    EXPECT_EQ(first->body, "ab");
    auto second = d.next();
    ASSERT_TRUE(second);
    // The line is split at its first colon, so the later one belongs to the value, and \t stays as
    // two characters instead of being refused as it is in a MESSAGE.
    EXPECT_EQ(second->header("x"), "a\\tb:c");
}

TEST(StompDecoder, findsEverySpecialByteWhereverItStandsInALongLine) {
    // Long lines are searched a word at a time: each special is put at every offset around the
    // word boundaries, in the name and in the value.
    for (std::size_t at = 0; at < 20; ++at) {
        for (const char special : {':', '\\', '\n', '\r'}) {
            std::string value(24, 'v');
            value[at] = special;
            // The name starts with one ordinary letter, so its special byte stands at index at +
            // 1, while in the value it stands at index at.
            const std::string name = "n" + std::string(at, 'x') + std::string(1, special);
            const StompFrame sent{"SEND", {{name, value}, {"destination", "/queue/a"}}, "{}"};
            StompDecoder d;
            d.feed(encodeFrame(sent));
            const auto got = d.next();
            ASSERT_TRUE(got) << at << " " << int(special);
            EXPECT_EQ(got->headers, sent.headers) << at << " " << int(special);
        }
        for (const char bad : {'\r', '\0'}) {
            std::string line = "MESSAGE\nname:" + std::string(24, 'v') + "\n\n\0";
            // The text "MESSAGE\nname:" is 13 bytes long, so 13 + at is a position inside the
            // value; the largest, 32, still falls among its 24 letters.
            line[13 + at] = bad;
            StompDecoder d;
            d.feed(line);
            EXPECT_THROW((void)d.next(), StompProtocolError) << at << " " << int(bad);
        }
        std::string undefined = "MESSAGE\nname:" + std::string(24, 'v') + "\n\n\0";
        undefined[13 + at] = '\\';
        undefined[14 + at] = 't';
        StompDecoder d;
        d.feed(undefined);
        EXPECT_THROW((void)d.next(), StompProtocolError) << at;
    }
}

TEST(StompDecoder, waitsForTheRestOfAFrame) {
    StompDecoder d;
    d.feed("MESSAGE\ncontent-length:5\n\nabc"s);
    EXPECT_FALSE(d.next());
    // The body now has its five bytes, but a frame is complete only with the NUL after it, so
    // next() must go on waiting.
    d.feed("de");
    EXPECT_FALSE(d.next());
    // The chunk ends one frame and begins another; the beginning must be kept and not reported as
    // a frame.
    d.feed("\0MESSAGE\n"s);
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, "abcde");
    EXPECT_FALSE(d.next());
}

TEST(StompDecoder, boundsTheFrameBeingReassembled) {
    constexpr std::size_t cap = 1000;
    const std::string head = "MESSAGE\ndestination:/d\n\n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool accepted;
    };
    // The bound counts the whole frame, terminator included: 24 bytes of head, 975 letters and the
    // NUL make exactly 1000. A length of 2^64-1 shows that adding the header size must not wrap
    // around to a small number that passes.
    const std::vector<Case> cases = {
        {"a frame of exactly the limit",
         {head + std::string(cap - head.size() - 1, 'a') + '\0'},
         true},
        {"a frame one byte over", {head + std::string(cap - head.size(), 'a') + '\0'}, false},
        {"a body that never ends",
         {head, std::string(400, 'a'), std::string(400, 'a'), std::string(400, 'a')},
         false},
        {"a header that never ends",
         {"MESSAGE\nx:", std::string(600, 'a'), std::string(600, 'a')},
         false},
        {"headers that never end",
         {"MESSAGE\n",
          [] {
              std::string h;
              while (h.size() < 1200) h += "x:y\n";
              return h;
          }()},
         false},
        {"a content-length of 2^31, refused before its body",
         {"MESSAGE\ncontent-length:2147483648\n\n"},
         false},
        {"a content-length of 2^64-1", {"MESSAGE\ncontent-length:18446744073709551615\n\n"}, false},
        {"a content-length past the limit with the headers",
         {"MESSAGE\ncontent-length:" + std::to_string(cap - 10) + "\n\n"},
         false},
        {"many frames under the limit, in one chunk",
         {[&] {
             std::string s;
             // Each frame takes 24 + 500 + 1 = 525 bytes, so the chunk holds 10500. That is far
             // over the bound, which applies to a single frame and not to what was fed at once.
             for (int i = 0; i < 20; ++i) s += head + std::string(500, 'a') + '\0';
             return s;
         }()},
         true},
    };
    for (const auto& c : cases) {
        StompDecoder d(cap);
        bool threw = false;
        std::size_t frames = 0;
        for (const auto& chunk : c.chunks) {
            d.feed(chunk);
            try {
                while (d.next()) ++frames;
            } catch (const StompProtocolError&) {
                threw = true;
                // Once the decoder has thrown, the remaining chunks are not fed to it.
                break;
            }
        }
        EXPECT_EQ(!threw, c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_GT(frames, 0u) << c.name;
        }
    }
}
