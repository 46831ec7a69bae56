// The updater's error numbers: plain integers that travel from the failing
// operation up to the update thread and end in "update.status" as
// "failed: %d\n". They are an outside interface, so their values never change.
// Depends on nothing.
#pragma once

constexpr int UPDATE_OK = 0;
constexpr int NO_ACTIONS_ERROR = 1;           // the manifest yields no action
constexpr int PATCH_SOURCE_SIZE_ERROR = 2;    // file to patch has the wrong size
constexpr int DRAFT_PATH_TOO_LONG_ERROR = 3;  // draft name does not fit in 4096 bytes
constexpr int CRC_ERROR = 4;                  // file to patch or patched result has a wrong CRC
constexpr int PARSE_ERROR = 5;                // manifest syntax, bad path or argument
constexpr int READ_ERROR = 6;                 // cannot open, read or examine a file or item
constexpr int WRITE_ERROR = 7;                // cannot create, open for writing or move
constexpr int UPK_MEM_ERROR = 11;             // no memory to load the archive or decode an item
constexpr int PATCH_MEM_ERROR = 12;           // no memory while applying a patch
constexpr int SOURCE_MEM_ERROR = 13;          // no memory for the file to patch or a copy buffer
constexpr int RMRFDIR_MEM_ERROR = 14;         // no memory while expanding "rmrfdir"
constexpr int CERT_VERIFY_ERROR = 19;         // signature verifies with no built-in certificate
constexpr int ARCHIVE_NOT_OPEN_ERROR = 20;    // no archive loaded
constexpr int PRODUCT_INFO_ERROR = 21;        // product-information block missing or malformed
constexpr int CHANNEL_MISMATCH_ERROR = 22;    // channel not accepted
constexpr int VERSION_DOWNGRADE_ERROR = 23;   // archive older than the running version
constexpr int SETTINGS_READ_ERROR = 38;       // accepted channels cannot be read
constexpr int DECODE_ERROR = 39;              // xz decoder cannot be created or item undecodable
constexpr int EMPTY_ITEM_ERROR = 40;          // an item of length 0 is to be decoded
constexpr int UNUSABLE_PATCH_ERROR = 41;      // unusable patch data or unexpected patch failure
constexpr int RMRFDIR_WALK_ERROR = 42;        // the "rmrfdir" walk fails
constexpr int NOT_A_DIRECTORY_ERROR = 46;     // "rmdir" target is not a directory
constexpr int NOT_A_FILE_ERROR = 47;          // "remove" target is not a regular file
constexpr int RENAME_KIND_ERROR = 48;         // strict move of something neither file nor directory
constexpr int COPY_WRITE_ERROR = 61;          // a copied file cannot be written
constexpr int REMOVE_ERROR = 62;              // an existing file cannot be removed
constexpr int PATCH_CREATE_ERROR = 63;        // the patched file cannot be created
constexpr int PATCH_WRITE_ERROR = 64;         // the patched file cannot be written
constexpr int REMOVE_ACCESS_ERROR = 67;       // "remove" target's directory not writable
constexpr int RMDIR_ACCESS_ERROR = 68;        // "rmdir" target not writable
constexpr int EXTRACT_WRITE_ERROR = 70;       // a decoded item cannot be written
constexpr int INVALID_INSTALL_DIR_ERROR = 75; // installation directory argument invalid
constexpr int INVALID_WORKING_DIR_ERROR = 76; // working directory argument invalid
constexpr int INVALID_CALLBACK_PATH_ERROR = 77;    // callback path argument invalid
constexpr int CALLBACK_OUTSIDE_INSTALL_ERROR = 78; // callback not inside the installation
constexpr int COPY_CHMOD_ERROR = -1;               // a staged copy could not set permission bits
