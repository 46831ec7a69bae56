// The Trellis patch format for the patch actions: the updater's only entry
// into the Trellis engine. It maps the patch, has the engine read and check it,
// applies its elements into a mapping of the new file and checks the result;
// every engine failure or exception ends here as an updater error number.
// Depends on the PatchHandler contract, the update log and the engine.
#pragma once

#include "patch_handler.hh"

#include <cstddef>
#include <cstdint>
#include <string>

// Engine outcomes before they become updater error numbers.
enum TrellisStatus
{
    TRELLIS_OK = 0,
    TRELLIS_INVALID_PATCH_FILE = 2,
    TRELLIS_INVALID_NEW_FILE = 3,
    TRELLIS_PATCH_MALFORMED = 4,
    TRELLIS_NEW_IMAGE_MISMATCH = 7,
    TRELLIS_APPLY_FAILED = 10,
    TRELLIS_OUT_OF_MEMORY = 100,
};

// The updater error number of an engine status; logs every non-zero status.
int FromTrellisStatus(int status);

// The engine's log function and message handler, writing engine messages as
// update-log lines. The handler reports a message as handled only while the
// log function is installed.
void TrellisLogSink(const char* text);
bool TrellisLogHandler(int severity, const char* file, int line, size_t message_start,
                       const std::string& text);
// Installs both hooks; called once by the update thread before any patch is
// applied. Before that, engine messages go to the standard streams.
void InstallTrellisLogHooks();

struct TrellisPatchState;

class TrellisPatchHandler final : public PatchHandler
{
public:
    TrellisPatchHandler();
    ~TrellisPatchHandler() override;
    TrellisPatchHandler(const TrellisPatchHandler&) = delete;
    TrellisPatchHandler& operator=(const TrellisPatchHandler&) = delete;

    // Standard CRC-32 (as in zlib); always 0.
    int ComputeCrc(const uint8_t* buffer, size_t length, uint32_t* crc) override;
    uint32_t GetSourceSize() override { return mOldSize; }
    uint32_t GetDestSize() override { return mNewSize; }
    uint32_t GetSourceCrc() override { return mOldCrc; }

    // Maps the new file at the patch's new size, applies every element and
    // checks the size and CRC-32 of the result before flushing it. length must
    // equal GetSourceSize(). On failure out's contents are undefined.
    int Apply(const uint8_t* source, size_t length, FILE* out) override;
    // Drops the patch mapping and the parsed patch; 0.
    int Release() override;
    // Maps the whole patch read-only and reads it: 6 when it is not a usable
    // Trellis patch, 12 without memory, 41 for an unexpected failure.
    int ReadHeader(FILE* patch) override;

private:
    void ReleaseState();

    TrellisPatchState* mState = nullptr;
    int mCreationStatus = TRELLIS_OK;
    uint32_t mOldSize = 0;
    uint32_t mNewSize = 0;
    uint32_t mOldCrc = 0;
};
