// The session message format over a real socket pair: exact bytes, round
// trips, partial and hostile frames, the non-blocking sender and passed
// descriptors; and the JSON-RPC request reader fed at every split.
#include "remote.hh"

#include "event_manager.hh"
#include "file.hh"
#include "format.hh"
#include "json_ui.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Jexmire
{
namespace
{

// The tests send on a and read on b. The destructor closes both, also after a shutdown, which ends
// traffic but keeps the descriptor open.
struct SocketPair
{
    SocketPair()
    {
        int fds[2];
        // EXPECT and not ASSERT, because a fatal assertion returns from its function with a
        // value-less return that a constructor does not allow in gtest.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair()
    {
        close(a);
        close(b);
    }
    // Expects one write to take everything, so it suits small frames; a large one could fill the
    // socket with nobody reading.
    void send_raw(const std::string& bytes) const
    {
        ASSERT_EQ(::write(a, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    int a, b;
};

// Reads until one message is complete; the error text of a failure.
std::string read_message(MsgReader& reader, int sock)
{
    // A reader that already holds a complete message skips the loop, so calling this again without
    // reset reads nothing more from the socket.
    try
    {
        while (not reader.ready()) reader.read_available(sock);
        return "";
    }
    catch (disconnected& error)
    {
        return std::string{error.what().begin(), error.what().end()};
    }
}

// A frame starts with one type byte and a four-byte size in the machine's byte order. The size
// counts these five bytes too, so a message without fields has size 5.
std::string header(uint8_t type, uint32_t size)
{
    std::string bytes(1, (char)type);
    bytes.append((const char*)&size, 4);
    return bytes;
}

std::string i32(int32_t value)
{
    return std::string((const char*)&value, 4);
}

// The count includes the directory entries "." and ".." and the descriptor opendir itself uses.
// These extras are the same in each call, so compare two counts and do not read one alone.
int open_descriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

// Sends the buffer in pieces of an odd size, then shuts the sending side so
// that a reader wanting more fails instead of waiting.
void write_in_pieces(int fd, const RemoteBuffer& buffer)
{
    for (size_t sent = 0; sent < buffer.size();)
    {
        // The last piece is whatever is left: 65546 bytes go as 40009 and then 25537.
        const size_t piece = std::min<size_t>(buffer.size() - sent, 40009);
        // MSG_NOSIGNAL turns a closed reader into an error return; otherwise SIGPIPE would end the
        // whole test program.
        const ssize_t res = send(fd, buffer.data() + sent, piece, MSG_NOSIGNAL);
        if (res <= 0) break;
        sent += (size_t)res;
    }
    shutdown(fd, SHUT_WR);
}

TEST(SessionProtocol, CommandMessageBytes)
{
    RemoteBuffer buffer;
    {
        MsgWriter msg{buffer, MessageType::Command};
        msg.write(StringView{"q"});
    }
    // Type 2, size 10 (five header bytes, four of length, one of text), length 1, then "q". The
    // explicit 10 is needed because the literal contains zero bytes.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()),
              std::string("\x02\x0A\x00\x00\x00\x01\x00\x00\x00\x71", 10));
}

TEST(SessionProtocol, FieldsRoundTripThroughASocket)
{
    SocketPair pair;
    RemoteBuffer buffer;
    EnvVarMap env;
    env[StringView{"A"}] = "1";
    env[StringView{"B"}] = "two";
    DisplayLine line{AtomList{DisplayAtom{"ab", Face{Color::Red, Color{1, 2, 3}, Attribute::Bold}},
                              DisplayAtom{"", Face{}}}};
    {
        // The writer's scope closes before the next one opens, so the two messages lie one after
        // the other in the same buffer.
        MsgWriter msg{buffer, MessageType::Connect};
        // An empty view may have no storage at all.
        msg.write(-7, StringView{"name"}, StringView{""}, StringView{}, Optional<BufferCoord>{{3, 4}},
                  DisplayCoord{24, 80}, env, Key{Key::Modifiers::Resize, (24u << 16) | 80}, line);
    }
    {
        MsgWriter msg{buffer, MessageType::MenuHide};
    }
    // True means that the whole buffer went out, and the sent bytes are removed from it.
    ASSERT_TRUE(send_data(pair.a, buffer));
    EXPECT_TRUE(buffer.empty());

    MsgReader reader;
    ASSERT_EQ(read_message(reader, pair.b), "");
    EXPECT_EQ(reader.type(), MessageType::Connect);
    // Fields are read back in the order they were written; a string is just its length and bytes,
    // with nothing to tell a reader that it asked for the wrong type.
    EXPECT_EQ(reader.read<int>(), -7);
    EXPECT_EQ(reader.read<String>(), "name");
    EXPECT_EQ(reader.read<String>(), "");
    EXPECT_EQ(reader.read<String>(), "");
    EXPECT_EQ(reader.read<Optional<BufferCoord>>(), (BufferCoord{3, 4}));
    EXPECT_EQ(reader.read<DisplayCoord>(), (DisplayCoord{24, 80}));
    auto got_env = reader.read<EnvVarMap>();
    EXPECT_EQ(got_env.size(), 2u);
    EXPECT_EQ(got_env[StringView{"B"}], "two");
    const Key key = reader.read<Key>();
    // The resize key packs the row into the bits from 16 up and the column below them, so (24 <<
    // 16) | 80 comes back as 24, 80.
    EXPECT_EQ(key.coord(), (DisplayCoord{24, 80}));
    const DisplayLine got_line = reader.read<DisplayLine>();
    ASSERT_EQ(got_line.atoms().size(), 2u);
    EXPECT_EQ(got_line.atoms()[0].content(), "ab");
    EXPECT_EQ(got_line.atoms()[0].face, line.atoms()[0].face);
    // Nothing left over shows that the reads took exactly as many bytes as the writes produced.
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(read_message(reader, pair.b), ""); // still the same, complete message
    // Needed before the next message, since a complete reader does not go back to the socket.
    reader.reset();

    // The second message stayed in the socket until asked for.
    ASSERT_EQ(read_message(reader, pair.b), "");
    EXPECT_EQ(reader.type(), MessageType::MenuHide);
    EXPECT_EQ(reader.size(), 5u);
}

TEST(SessionProtocol, MalformedFramesFail)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        const char* error; // of the frame, else of decoding one String
    };
    // The first four rows must fail on the header alone: the sending side stays open, so a reader
    // waiting for the announced body would hang. The string row has size 11 (5 + 4 + 2) but claims
    // 100 characters. A negative length is no error and decodes as an empty string.
    const Case cases[] = {
        {"size 0", header(13, 0), "invalid message received"},
        {"size 4", header(13, 4), "invalid message received"},
        {"size 2^32-1", header(1, 0xFFFFFFFF), "invalid message received"},
        {"over the cap", header(1, MsgReader::max_message_size + 1), "invalid message received"},
        {"string past the end", header(2, 11) + i32(100) + "ab", "tried to read after message end"},
        {"negative length", header(2, 9) + i32(-5), ""},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        pair.send_raw(c.bytes);
        MsgReader reader;
        std::string error = read_message(reader, pair.b);
        // Decoding is tried just for frames that arrived whole; an error raised there is compared
        // in the same way.
        if (error.empty())
        {
            try
            {
                EXPECT_EQ(reader.read<String>(), "");
                EXPECT_EQ(reader.remaining(), 0u);
            }
            catch (disconnected& e)
            {
                error = std::string{e.what().begin(), e.what().end()};
            }
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(SessionProtocol, CountsNeverOutgrowTheMessage)
{
    SocketPair pair;
    // A count of 2^32-1 in a message of 20 bytes.
    std::string payload = i32(-1) + "abcdefghijk";
    // The payload is a four-byte count and 11 letters, 15 bytes, which the header brings to 20.
    pair.send_raw(header(11, 5 + payload.size()) + payload);
    MsgReader reader;
    ASSERT_EQ(read_message(reader, pair.b), "");
    // The count must be checked against the bytes that remain, so that it fails as a bad message
    // and not through a huge allocation.
    EXPECT_THROW(reader.read<Options>(), disconnected);
}

TEST(SessionProtocol, LargeMessagesReadWholeWhateverThePieces)
{
    // Sizes around the reader's growth steps, each followed by a small
    // message that must stay in the socket until asked for.
    for (const uint32_t length : {1u, 65530u, 65532u, 65536u, 300000u, 3u << 20})
    {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        // Stepping by 7 alone repeats every 26 bytes, and a lost block of such a length would go
        // unnoticed. The i / 251 term shifts the pattern: byte 251 is "q" where it would have been
        // "p".
        for (uint32_t i = 0; i < length; ++i) text[i] = (char)('a' + (i * 7 + i / 251) % 26);
        RemoteBuffer buffer;
        {
            MsgWriter msg{buffer, MessageType::Command};
            msg.write(StringView{text.data(), text.data() + length});
        }
        {
            MsgWriter msg{buffer, MessageType::InfoHide};
        }
        SocketPair pair;
        // Written in odd pieces by another thread, as a sender on a full
        // socket does.
        std::thread writer{write_in_pieces, pair.a, std::cref(buffer)};
        MsgReader reader;
        const std::string error = read_message(reader, pair.b);
        std::string got;
        // Decoding after a failed read could throw past the join below.
        if (error.empty())
        {
            const String read = reader.read<String>();
            got.assign(read.data(), (size_t)(int)read.length());
        }
        reader.reset();
        const std::string second = read_message(reader, pair.b);
        // A failed read leaves the writer nobody to write to.
        if (not error.empty() or not second.empty()) shutdown(pair.b, SHUT_RDWR);
        // Comes before the fatal assertion: that one returns from the test, and destroying a
        // thread not yet joined terminates the program. The thread also still uses buffer and the
        // socket.
        writer.join();
        ASSERT_EQ(error, "");
        // Compared as a bool so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(got == text) << "the text read back differs";
        EXPECT_EQ(second, "");
        EXPECT_EQ(reader.type(), MessageType::InfoHide);
    }
}

TEST(SessionProtocol, ClosedPeerFailsTheRead)
{
    // Closed before a message, inside a header, inside a body.
    for (const std::string& sent : {std::string{}, header(2, 20).substr(0, 3), header(2, 20) + "ab"})
    {
        SCOPED_TRACE(sent.size());
        SocketPair pair;
        if (not sent.empty()) pair.send_raw(sent);
        // The reader sees end of file after the bytes already sent: none, three of the five header
        // bytes, or a header promising 20 with two bytes of body.
        shutdown(pair.a, SHUT_WR);
        MsgReader reader;
        // What errno held before must not show through.
        errno = EINVAL;
        EXPECT_EQ(read_message(reader, pair.b), "socket read failed: connection closed by peer");
        // Tells a peer that closed between messages from one that stopped in the middle: the
        // reader is empty only if no byte arrived.
        EXPECT_EQ(reader.empty(), sent.empty());
    }
}

TEST(SessionProtocol, SendingNeverWaits)
{
    SocketPair pair;
    RemoteBuffer buffer;
    // One MiB is meant to exceed what the socket holds. With a single thread here, a send that
    // waited for room would never return.
    std::string big(1 << 20, 'x');
    {
        MsgWriter msg{buffer, MessageType::Paste};
        msg.write(StringView{big.data(), big.data() + big.size()});
    }
    const size_t total = buffer.size();
    EXPECT_FALSE(send_data(pair.a, buffer));
    ASSERT_FALSE(buffer.empty());
    EXPECT_LT(buffer.size(), total);

    // The reader drains it; the tail leaves in later calls, in order.
    MsgReader reader;
    while (not reader.ready())
    {
        // The socket is a blocking one, so reading without this check could wait for bytes that
        // only the next line can send.
        if (fd_readable(pair.b)) reader.read_available(pair.b);
        // Also runs once the buffer has been emptied, so sending nothing has to be harmless.
        send_data(pair.a, buffer);
    }
    EXPECT_EQ(reader.read<String>().length(), ByteCount{1 << 20});
    EXPECT_TRUE(buffer.empty());
}

TEST(SessionProtocol, PassedDescriptors)
{
    SocketPair pair;
    // Taken with the socket pair open and the pipe not yet made, the same state as at the final
    // count.
    const int before = open_descriptors();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    auto send_with = [&](const int* fds, int count)
    {
        std::string message = header(7, 5);
        iovec io{message.data(), message.size()};
        // Aligned because the bytes are accessed as a cmsghdr, and sized for two descriptors, the
        // most that any call here sends.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE, used for msg_controllen,
        // includes.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * count);
        ASSERT_EQ(sendmsg(pair.a, &msg, 0), 5);
    };

    {
        MsgReader reader;
        // Two in one control message: neither is kept.
        for (int i = 0; i < 100; ++i)
        {
            send_with(pipe_fds, 2);
            ASSERT_EQ(read_message(reader, pair.b), "");
            // The kernel has already installed both copies in this process, so refusing them means
            // closing them. A leak would add 200 descriptors over the loop and show in the final
            // count.
            EXPECT_FALSE(reader.ancillary_fd());
            reader.reset();
        }
        // One is held, a second replaces it, and the reader closes the last.
        send_with(pipe_fds, 1);
        ASSERT_EQ(read_message(reader, pair.b), "");
        ASSERT_TRUE(reader.ancillary_fd());
        // Close-on-exec keeps the received descriptor from being inherited by programs started
        // later.
        EXPECT_TRUE(fcntl(*reader.ancillary_fd(), F_GETFD) & FD_CLOEXEC);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The reader's scope has ended and the pipe's own ends are closed, so a higher count means
    // that a received copy was left open.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SessionPaths, NamesAndLengths)
{
    EXPECT_NO_THROW(session_path("my-session_2"));
    for (const char* name : {"my.session", "a/b"})
        try
        {
            session_path(name);
            ADD_FAILURE() << name;
        }
        catch (runtime_error& error)
        {
            EXPECT_EQ(error.what(), format("invalid session name: '{}'", name));
        }
    // A Unix socket path on Linux holds 108 bytes with its terminator, so 107 characters. Less the
    // directory and one slash, a 20-character directory leaves room for 86.
    const size_t room = 107 - (size_t)(int)session_directory().length() - 1;
    const std::string name(room + 1, 'n');
    EXPECT_NO_THROW(session_path({name.data(), name.data() + room}));
    // One character over the limit has to throw, not be cut short, which could make two names
    // share a path.
    EXPECT_THROW(session_path({name.data(), name.data() + room + 1}), runtime_error);
}

TEST(JsonRequests, SplitAtEveryByteGivesTheSameKeys)
{
    EventManager event_manager;
    // Covers a leading space, two requests on one line with nothing between them, and both spaced
    // and compact JSON.
    const std::string requests =
        R"({"jsonrpc": "2.0", "method": "keys", "params": ["ab", "<c-x>"], "id": true})"
        "\n"
        R"( {"jsonrpc":"2.0","method":"resize","params":[50,120]}{"jsonrpc": "2.0", )"
        R"("method": "menu_select", "params": [3]})"
        "\n";

    auto keys_of = [&](size_t split)
    {
        // A new UI for each split, so that no half-read request carries over to the next.
        JsonUI ui;
        std::vector<std::string> keys;
        ui.set_on_key([&](Key key) { keys.push_back(to_string(key).c_str()); });
        ui.feed({requests.data(), requests.data() + split});
        ui.feed({requests.data() + split, requests.data() + requests.size()});
        EXPECT_EQ(ui.dimensions(), (DisplayCoord{50, 120}));
        return keys;
    };

    const auto whole = keys_of(requests.size());
    // The keys request gives three: a, b and the control key. The other two come from the resize
    // and menu_select requests.
    ASSERT_EQ(whole.size(), 5u);
    // Split 0 feeds an empty first piece; the uncut text is already covered by whole.
    for (size_t split = 0; split < requests.size(); ++split)
        EXPECT_EQ(keys_of(split), whole) << "split at " << split;
}

} // namespace
} // namespace Jexmire
