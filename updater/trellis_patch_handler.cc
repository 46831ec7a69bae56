// The Trellis handler: engine calls wrapped so that neither a failure nor an
// exception leaves them except as an error number with its log lines.
// Depends on the PatchHandler contract, the update log and the engine.
#include "trellis_patch_handler.hh"

#include "error_numbers.hh"
#include "update_log.hh"

#include "trellis/base/files/file.hh"
#include "trellis/base/logging.hh"
#include "trellis/components/trellis/crc32.hh"
#include "trellis/components/trellis/mapped_file.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"

#include <atomic>
#include <memory>
#include <new>
#include <optional>

// Wraps the engine in calls that hand back updater error numbers. ReadHeader maps a patch and
// keeps the parsed result in the state object, and Apply later builds the new file from that
// result and the old bytes, so ReadHeader has to succeed first. Both run their work as a lambda
// inside GuardedStatus, which yields a TrellisStatus even when something throws, and
// FromTrellisStatus translates it on the way out. Once the state object is gone, mCreationStatus
// supplies the answer instead.
struct TrellisPatchState
{
    std::string error;
    std::unique_ptr<trellis::MappedFileReader> patch_file;
    // Parsed from the region of patch_file; declared after it so that it is also destroyed before
    // the mapping.
    std::optional<trellis::TrellisPatch> patch;
};

namespace
{

// Null until InstallTrellisLogHooks runs; TrellisLogHandler then declines each message.
std::atomic<void (*)(const char*)> g_trellis_log_sink{nullptr};

// Runs body and turns an escaping exception into a status with its log line.
template <typename Body>
int GuardedStatus(Body body)
{
    try
    {
        // The lambdas passed in have deduced return types, so all returns within one must be
        // TrellisStatus values; a plain 0 beside them would not compile.
        return body();
    }
    catch (const std::bad_alloc&)
    {
        TRELLIS_LOG(ERROR) << "std::bad_alloc caught in trellis.";
        return TRELLIS_OUT_OF_MEMORY;
    }
    catch (...)
    {
        TRELLIS_LOG(ERROR) << "unknown exception caught in trellis; this is a bug.";
        return TRELLIS_APPLY_FAILED;
    }
}

} // namespace

int FromTrellisStatus(int status)
{
    int error;
    switch (status)
    {
    case 0:
        return UPDATE_OK;
    case 2:
    case 4:
        // An unreadable patch (2) and a malformed one (4) are the same to the caller.
        error = READ_ERROR;
        break;
    case 3:
        error = WRITE_ERROR;
        break;
    case 5:
        error = PATCH_WRITE_ERROR;
        break;
    case 6:
    case 7:
        error = CRC_ERROR;
        break;
    case 100:
        error = PATCH_MEM_ERROR;
        break;
    default:
        // Takes TRELLIS_APPLY_FAILED (10) and any number not listed above.
        error = UNUSABLE_PATCH_ERROR;
        break;
    }
    LOG("FromTrellisStatus: encountered trellis error %d, converting to updater error %d", status,
        error);
    return error;
}

void TrellisLogSink(const char* text)
{
    // The text goes through "%s" because an engine message may itself contain a percent sign.
    UpdateLog::GetPrimaryLog().Printf("%s", text);
}

bool TrellisLogHandler(int, const char*, int, size_t, const std::string& text)
{
    // Loaded once, so the pointer tested is the pointer called.
    void (*sink)(const char*) = g_trellis_log_sink.load();
    if (!sink) return false;
    sink(text.c_str());
    return true;
}

void InstallTrellisLogHooks()
{
    // The sink is stored before the handler is registered, so a message arriving in between is not
    // declined for want of a sink.
    g_trellis_log_sink.store(&TrellisLogSink);
    logging::SetLogMessageHandler(&TrellisLogHandler);
}

TrellisPatchHandler::TrellisPatchHandler()
{
    // If the allocation throws, mState stays null and the status is 100, which ReadHeader and
    // Apply later report as PATCH_MEM_ERROR.
    mCreationStatus = GuardedStatus(
        [&]
        {
            mState = new TrellisPatchState;
            return TRELLIS_OK;
        });
}

TrellisPatchHandler::~TrellisPatchHandler()
{
    ReleaseState();
}

void TrellisPatchHandler::ReleaseState()
{
    // Makes a second call harmless, as when the destructor follows Release.
    if (!mState) return;
    mState->patch.reset();
    mState->patch_file.reset();
    delete mState;
    mState = nullptr;
}

// Needs no state, so it works before ReadHeader and after Release.
int TrellisPatchHandler::ComputeCrc(const uint8_t* buffer, size_t length, uint32_t* crc)
{
    *crc = trellis::CalculateCrc32(buffer, length);
    return 0;
}

int TrellisPatchHandler::Release()
{
    ReleaseState();
    // A released handler has nothing left to apply: later calls must fail
    // instead of reporting the success of its creation.
    mCreationStatus = TRELLIS_APPLY_FAILED;
    return 0;
}

int TrellisPatchHandler::ReadHeader(FILE* patch)
{
    if (!mState) return FromTrellisStatus(mCreationStatus);
    const int status = GuardedStatus(
        [&]
        {
            base::File file(patch);
            if (!file.IsValid())
            {
                TRELLIS_LOG(ERROR) << "Invalid patch file.";
                return TRELLIS_INVALID_PATCH_FILE;
            }
            // A handler can read a second patch: the old one is dropped first, parsed data before
            // its mapping, so if this read fails Apply finds no patch.
            mState->patch.reset();
            mState->patch_file.reset();
            mState->patch_file = std::make_unique<trellis::MappedFileReader>(std::move(file));
            mState->error = mState->patch_file->error();
            if (!mState->error.empty())
            {
                TRELLIS_LOG(ERROR) << "Error with patch file: " << mState->error;
                // Running out of memory is kept apart from a bad file: 100 becomes
                // PATCH_MEM_ERROR, 2 becomes READ_ERROR.
                return mState->patch_file->IsOutOfMemory() ? TRELLIS_OUT_OF_MEMORY
                                                           : TRELLIS_INVALID_PATCH_FILE;
            }
            mState->patch = trellis::ReadPatch(mState->patch_file->region());
            if (!mState->patch)
            {
                TRELLIS_LOG(ERROR) << "Error reading patch header.";
                return TRELLIS_PATCH_MALFORMED;
            }
            // Set only after the whole patch was accepted; a failed read leaves the previous
            // values, which are zero in a new handler.
            mOldSize = mState->patch->header.old_size;
            mNewSize = mState->patch->header.new_size;
            mOldCrc = mState->patch->header.old_crc;
            return TRELLIS_OK;
        });
    return FromTrellisStatus(status);
}

int TrellisPatchHandler::Apply(const uint8_t* source, size_t length, FILE* out)
{
    if (!mState) return FromTrellisStatus(mCreationStatus);
    const int status = GuardedStatus(
        [&]
        {
            // Only a patch that ReadHeader accepted can be applied, and the
            // elements read the old bytes, so the source must be the size they
            // were checked against.
            if (!mState->patch)
            {
                TRELLIS_LOG(ERROR) << "No patch to apply.";
                return TRELLIS_APPLY_FAILED;
            }
            if (length != mState->patch->header.old_size)
            {
                TRELLIS_LOG(ERROR) << "Invalid aOldImage.";
                return TRELLIS_APPLY_FAILED;
            }
            const trellis::TrellisPatch& patch = *mState->patch;
            base::File file(out);
            if (!file.IsValid())
            {
                TRELLIS_LOG(ERROR) << "Invalid new file.";
                return TRELLIS_INVALID_NEW_FILE;
            }
            trellis::WritableMappedFile new_file(std::move(file), 0, patch.header.new_size);
            if (new_file.HasError())
            {
                TRELLIS_LOG(ERROR) << "Error with new file: " << new_file.error();
                return new_file.IsOutOfMemory() ? TRELLIS_OUT_OF_MEMORY : TRELLIS_INVALID_NEW_FILE;
            }
            // A view into the mapping owned by new_file, so it must not outlive that object.
            const trellis::MutableBufferView new_image = new_file.region();
            for (const trellis::PatchElement& element : patch.elements)
            {
                const trellis::ElementMatch& match = element.element_match();
                // Each element sees only its own ranges: with old_offset 100 and old_length 50 it
                // reads source bytes 100 to 149, and with new_offset 120 and new_length 60 it
                // writes bytes 120 to 179. The first failure ends the loop, leaving earlier
                // elements written.
                if (!trellis::ApplyElement(
                        element.exe_type(),
                        trellis::ConstBufferView(source + match.old_offset, match.old_length),
                        element, new_image.sub(match.new_offset, match.new_length)))
                {
                    TRELLIS_LOG(ERROR) << "Fatal error encountered while applying patch.";
                    return TRELLIS_APPLY_FAILED;
                }
            }
            // The CRC covers the whole image, so it also catches bytes that no element wrote.
            if (new_image.size() != patch.header.new_size ||
                trellis::CalculateCrc32(new_image.begin(), new_image.size()) !=
                    patch.header.new_crc)
            {
                TRELLIS_LOG(ERROR) << "Invalid aNewImage.";
                TRELLIS_LOG(ERROR) << "Fatal error encountered while applying patch.";
                return TRELLIS_NEW_IMAGE_MISMATCH;
            }
            // Flushed only after the check has passed; a failure here becomes WRITE_ERROR.
            if (!new_file.Sync())
            {
                TRELLIS_LOG(ERROR) << "Error flushing changes to disk: " << new_file.error();
                return TRELLIS_INVALID_NEW_FILE;
            }
            return TRELLIS_OK;
        });
    return FromTrellisStatus(status);
}
