// Fuzz entry for the session message reader: any bytes, cut into two writes at
// a point the input chooses, either decode as the messages both ends read or
// fail with disconnected; nothing else escapes.
#include "remote.hh"

#include "file.hh"

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// Sends the input through a local socket pair into one MsgReader, then reads each complete message
// field by field and discards the values. The reader lives across both writes, so a message cut by
// the split is completed by the second. Each read takes the next field of the message, so the
// order of reads in a case is the order of the fields.
void decode(MsgReader& reader)
{
    switch (reader.type())
    {
    case MessageType::Connect:
        reader.read<int>();
        reader.read<String>();
        reader.read<String>();
        reader.read<Optional<BufferCoord>>();
        reader.read<DisplayCoord>();
        reader.read<EnvVarMap>();
        break;
    case MessageType::Command:
    case MessageType::Paste:
        reader.read<String>();
        break;
    case MessageType::MenuShow:
        reader.read<DisplayLineList>();
        reader.read<DisplayCoord>();
        reader.read<Face>();
        reader.read<Face>();
        reader.read<MenuStyle>();
        break;
    case MessageType::MenuSelect:
    case MessageType::Exit:
        reader.read<int>();
        break;
    case MessageType::InfoShow:
        reader.read<DisplayLine>();
        reader.read<DisplayLineList>();
        reader.read<DisplayCoord>();
        reader.read<Face>();
        reader.read<InfoStyle>();
        break;
    case MessageType::Draw:
        reader.read<DisplayBuffer>();
        reader.read<DisplayCoord>();
        reader.read<Face>();
        reader.read<Face>();
        reader.read<ColumnCount>();
        break;
    case MessageType::DrawStatus:
        reader.read<DisplayLine>();
        reader.read<DisplayLine>();
        reader.read<ColumnCount>();
        reader.read<DisplayLine>();
        reader.read<Face>();
        reader.read<StatusStyle>();
        break;
    case MessageType::Refresh:
        reader.read<bool>();
        break;
    case MessageType::SetOptions:
        reader.read<Options>();
        break;
    case MessageType::Key:
        reader.read<Key>();
        break;
    // Other types have no fields read; the caller still resets the reader afterwards.
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The modulo below needs a nonzero size and a first byte to work on.
    if (size == 0 or size > 60000) return 0;
    // The cut lies in 1..size: with size 10 and first byte 13 it is 4, so bytes 1-3 go first and
    // 4-9 second. A cut of 1 or 10 leaves one write empty.
    const size_t split = 1 + data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    // One thread both writes and reads, so a chunk has to fit in the socket's buffer; otherwise
    // the write would block with nobody draining it.
    int sndbuf = 1 << 18;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

    MsgReader reader;
    try
    {
        for (auto [begin, end] : {std::pair{(size_t)1, split}, std::pair{split, size}})
        {
            if (begin < end and ::write(fds[0], bytes + begin, end - begin) != (ssize_t)(end - begin))
                abort();
            while (fd_readable(fds[1]))
            {
                reader.read_available(fds[1]);
                if (reader.ready())
                {
                    decode(reader);
                    reader.reset();
                }
            }
        }
    }
    catch (disconnected&)
    {
    }
    // Reached after disconnected too, so descriptors do not pile up across runs.
    close(fds[0]);
    close(fds[1]);
    return 0;
}
