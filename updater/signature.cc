// Archive signature verification; see signature.hh. The signed bytes are the
// whole archive except the signature bytes themselves, fed in order. NSS holds
// the keys and checks the RSA signature; the SHA-384 of the signed bytes comes
// from libcrypto, whose SHA-512 family runs at about twice the speed of NSS's
// on current x86-64, and it is computed once per archive whichever
// certificate is tried.
#include "signature.hh"

#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <nss.h>
#include <openssl/evp.h>
#include <secerr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive_reader.hh"

namespace
{

// Decides whether an archive held in memory was signed with the key of a given certificate. The
// check walks the signature block twice: first to test its bounds and copy the signatures out,
// then to feed SignedDigest the header, the algorithm and length words and the rest of the
// archive. The finished digest is stored in the archive with a flag, so a walk made during
// loading, or an earlier check, spares later ones the hashing. The loading walk and the checking
// walk have to feed the same bytes in the same order, or the stored digest would differ from the
// computed one.
constexpr uint32_t kMaxSignatures = 8;
constexpr uint32_t kMaxSignatureLength = 2048;
constexpr uint32_t kSignatureAlgorithmRsaPkcs1Sha384 = 2;
// Counted in bytes, as SECKEY_PublicKeyStrength reports it, so 512 means a 4096-bit RSA key.
constexpr unsigned kMinKeyBytes = 512; // the built-in certificates' strength
constexpr int kReportedMinKeyBytes = 256;

// The certificate serves only as the container of the key. The caller owns the returned key and
// releases it with SECKEY_DestroyPublicKey; null means empty input, a certificate that could not
// be parsed or a key that could not be extracted.
SECKEYPublicKey* load_public_key(const unsigned char* certData, size_t certLength)
{
    if (!certData || certLength == 0) return nullptr;
    SECItem der;
    der.type = siBuffer;
    der.data = const_cast<unsigned char*>(certData);
    der.len = unsigned(certLength);
    // The final PR_TRUE makes NSS copy the DER bytes, so the pointer into the caller's data is not
    // kept beyond the call.
    CERTCertificate* cert =
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE);
    if (!cert) return nullptr;
    SECKEYPublicKey* key = CERT_ExtractPublicKey(cert);
    CERT_DestroyCertificate(cert);
    return key;
}

constexpr unsigned kSha384Length = 48;

// The SHA-384 of the signed bytes, kept in the archive once complete. While
// it is known the walk over the signed bytes still checks their layout but
// hashes nothing.
class SignedDigest
{
public:
    explicit SignedDigest(const UpkArchive* archive) : mArchive(archive)
    {
        if (mArchive->signedDigestKnown) return;
        mContext = EVP_MD_CTX_new();
        // A context that failed to initialise is dropped at once, so that ready() can tell the
        // failure from the null pointer alone.
        if (mContext && EVP_DigestInit_ex(mContext, EVP_sha384(), nullptr) != 1)
        {
            EVP_MD_CTX_free(mContext);
            mContext = nullptr;
        }
    }
    ~SignedDigest() { EVP_MD_CTX_free(mContext); }
    // A copy would free the same context twice.
    SignedDigest(const SignedDigest&) = delete;
    SignedDigest& operator=(const SignedDigest&) = delete;

    bool ready() const { return mArchive->signedDigestKnown || mContext; }

    // Returns true without hashing once the digest is known, which lets the caller run the same
    // layout walk in both cases.
    bool update(const unsigned char* data, size_t length)
    {
        if (mArchive->signedDigestKnown) return true;
        return mContext && EVP_DigestUpdate(mContext, data, length) == 1;
    }

    // The digest of everything fed, or null when it cannot be completed.
    const unsigned char* finish()
    {
        // The flag is set only after the final step succeeded with 48 bytes, so a failure leaves
        // the archive marked as not hashed. Setting it through a const pointer relies on the field
        // being mutable.
        if (!mArchive->signedDigestKnown)
        {
            unsigned length = 0;
            if (!mContext || EVP_DigestFinal_ex(mContext, mArchive->signedDigest, &length) != 1 ||
                length != kSha384Length)
                return nullptr;
            mArchive->signedDigestKnown = true;
        }
        return mArchive->signedDigest;
    }

private:
    const UpkArchive* mArchive;
    EVP_MD_CTX* mContext = nullptr;
};

// Owns what the check allocates, so that its early returns release the key, the contexts and the
// signature copies.
struct Verification
{
    SECKEYPublicKey* key = nullptr;
    std::vector<unsigned char*> signatures;
    std::vector<uint32_t> lengths;
    std::vector<VFYContext*> contexts;

    ~Verification()
    {
        for (VFYContext* c : contexts)
            if (c) VFY_DestroyContext(c, PR_TRUE);
        for (unsigned char* s : signatures) free(s);
        if (key) SECKEY_DestroyPublicKey(key);
    }
};

} // namespace

// Giving up early stores no digest and prints nothing; upk_verify_signatures then hashes the bytes
// itself and reports what is wrong.
void upk_hash_while_reading(UpkArchive& archive, const std::function<uint64_t(uint64_t)>& readUpTo)
{
    // The pointer is taken once, so the buffer has to keep its address while the reader fills it.
    const unsigned char* data = archive.data;
    SignedDigest digest(&archive);
    if (!digest.ready() || archive.signedDigestKnown) return;
    // The same bytes in the same order as the check feeds them.
    if (readUpTo(20) < 20) return;
    const uint32_t count = be32(data + 16);
    if (count == 0 || count > kMaxSignatures || !digest.update(data, 20)) return;
    uint64_t cursor = 20;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The algorithm and length words are hashed and the signature after them is skipped: one
        // signature of 512 bytes moves cursor from 20 to 20 + 8 + 512 = 540.
        if (readUpTo(cursor + 8) < cursor + 8 || !digest.update(data + cursor, 8)) return;
        const uint32_t length = be32(data + cursor + 4);
        if (length > kMaxSignatureLength) return;
        cursor += 8 + uint64_t(length);
    }
    while (true)
    {
        // Asks for one byte beyond what was hashed and takes whatever has arrived: at cursor 540 a
        // return of 4096 feeds 3556 bytes, and the next request is for 4097.
        const uint64_t available = readUpTo(cursor + 1);
        if (available <= cursor)
        {
            // An equal count means reading ended exactly where the walk stands. A smaller one
            // means the last signature's length points past the end, so no digest is kept.
            if (available == cursor) digest.finish();
            return;
        }
        if (!digest.update(data + cursor, size_t(available - cursor))) return;
        cursor = available;
    }
}

// Copies out the signatures, tests the key, feeds the digest, then verifies. The order of these
// steps decides which message a damaged archive gets, and the tests compare those texts exactly.
int upk_verify_signatures(const UpkArchive* archive, const unsigned char* certData,
                          size_t certLength)
{
    if (!archive)
    {
        fprintf(stderr, "ERROR: Invalid parameter specified.\n");
        return -1;
    }
    Verification v;
    v.key = load_public_key(certData, certLength);
    if (!v.key)
    {
        fprintf(stderr, "ERROR: Could not load public key.\n");
        return -1;
    }

    const uint64_t S = archive->size;
    const unsigned char* data = archive->data;
    // Sizes 16 to 19 fall through to the next test, where S - 4 cannot wrap because S is at least
    // 16 by then. After both tests the 20 header bytes are readable.
    if (S <= 15)
    {
        fprintf(stderr, "ERROR: Could not seek to the signature block.\n");
        return -1;
    }
    if (S - 4 <= 15)
    {
        fprintf(stderr, "ERROR: Could not read number of signatures.\n");
        return -1;
    }
    uint32_t count = be32(data + 16);
    if (count > kMaxSignatures)
    {
        fprintf(stderr, "ERROR: At most %d signatures can be specified.\n", int(kMaxSignatures));
        return -1;
    }
    if (count == 0)
    {
        fprintf(stderr, "ERROR: There must be at least one signature.\n");
        return -1;
    }

    uint64_t cursor = 20;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Four bytes fit while cursor <= S - 4. With S = 24 the algorithm at 20 is still read,
        // while the length at 24 is refused.
        if (cursor > S - 4)
        {
            fprintf(stderr, "ERROR: Could not read signatures algorithm ID.\n");
            return -1;
        }
        uint32_t algorithm = be32(data + cursor);
        cursor += 4;
        if (cursor > S - 4)
        {
            fprintf(stderr, "ERROR: Could not read signatures length.\n");
            return -1;
        }
        uint32_t length = be32(data + cursor);
        cursor += 4;
        if (length > kMaxSignatureLength)
        {
            fprintf(stderr, "ERROR: Signature length is too large to verify.\n");
            return -1;
        }
        // malloc(0) may return null, which would pass for a lack of memory, so an empty signature
        // gets one byte.
        unsigned char* signature = static_cast<unsigned char*>(malloc(length ? length : 1));
        if (!signature)
        {
            fprintf(stderr, "ERROR: Could not allocate buffer for signature.\n");
            return -1;
        }
        // Handed to v before the next check, so that the returns below free it.
        v.signatures.push_back(signature);
        v.lengths.push_back(length);
        // Compared by subtraction, which cannot wrap because cursor is at most S here. An archive
        // cut to 300 bytes has 272 left at cursor 28, too few for a 512-byte signature.
        if (length > S - cursor)
        {
            fprintf(stderr, "ERROR: Could not read extracted signature.\n");
            return -1;
        }
        memcpy(signature, data + cursor, length);
        cursor += length;
        // Tested after the bounds, so a cut-off entry is reported as unreadable rather than as an
        // unknown algorithm.
        if (algorithm != kSignatureAlgorithmRsaPkcs1Sha384)
        {
            fprintf(stderr, "ERROR: Unknown signature algorithm ID.\n");
            return -1;
        }
    }

    // One key only: a second signature has no key to verify it with. The
    // contexts are only made to refuse keys unfit for the algorithm; the
    // signatures are checked against the digest below.
    SignedDigest digest(archive);
    for (uint32_t j = 0; j < count; ++j)
    {
        // With two signatures the pass for j = 1 ends in an error, so the code after this loop
        // runs with count equal to 1.
        SECKEYPublicKey* key = j == 0 ? v.key : nullptr;
        if (!key)
        {
            fprintf(stderr, "ERROR: Could not initialize signature handle.\n");
            return -1;
        }
        if (SECKEY_PublicKeyStrength(key) < kMinKeyBytes)
        {
            fprintf(stderr, "ERROR: Key length must be >= %d bytes\n", kReportedMinKeyBytes);
            fprintf(stderr, "ERROR: Could not initialize signature handle.\n");
            return -1;
        }
        VFYContext* context =
            VFY_CreateContext(key, nullptr, SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION, nullptr);
        // Stored before VFY_Begin, so a context that fails to begin is still destroyed.
        if (context) v.contexts.push_back(context);
        if (!context || VFY_Begin(context) != SECSuccess || !digest.ready())
        {
            fprintf(stderr, "ERROR: Could not initialize signature handle.\n");
            return -1;
        }
    }

    // These 20 bytes include the signature count, so changing the count changes the digest too.
    if (!digest.update(data, 20))
    {
        fprintf(stderr, "ERROR: Could not update verify context for %s\n", "signature block");
        return -1;
    }
    cursor = 20;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (cursor > S - 4)
        {
            fprintf(stderr, "ERROR: Could not read %s\n", "signature algorithm ID");
            return -1;
        }
        if (!digest.update(data + cursor, 4))
        {
            fprintf(stderr, "ERROR: Could not update verify context for %s\n",
                    "signature algorithm ID");
            return -1;
        }
        cursor += 4;
        if (cursor > S - 4)
        {
            fprintf(stderr, "ERROR: Could not read %s\n", "signature length");
            return -1;
        }
        if (!digest.update(data + cursor, 4))
        {
            fprintf(stderr, "ERROR: Could not update verify context for %s\n", "signature length");
            return -1;
        }
        uint32_t length = be32(data + cursor);
        cursor += 4;
        if (length > kMaxSignatureLength)
        {
            fprintf(stderr, "ERROR: Embedded signature length is too large.\n");
            return -1;
        }
        if (length > S - cursor)
        {
            fprintf(stderr, "ERROR: Could not seek past signature.\n");
            return -1;
        }
        // A signature cannot cover its own bytes, so they are stepped over; its algorithm and
        // length were fed above.
        cursor += length;
    }
    // Straight from the archive's memory, in one piece.
    if (!digest.update(data + cursor, size_t(S - cursor)))
    {
        fprintf(stderr, "ERROR: Error updating verify context with data block.\n");
        return -1;
    }
    const unsigned char* hash = digest.finish();

    uint32_t verified = 0;
    for (uint32_t j = 0; j < count; ++j)
    {
        SECItem signature;
        signature.type = siBuffer;
        signature.data = v.signatures[j];
        signature.len = v.lengths[j];
        SECItem hashItem;
        hashItem.type = siBuffer;
        hashItem.data = const_cast<unsigned char*>(hash);
        hashItem.len = kSha384Length;
        // A digest that could not be completed leaves hash null and counts as a failed
        // verification, before NSS is given the item.
        if (!hash || VFY_VerifyDigestDirect(&hashItem, v.key, &signature,
                                            SEC_OID_PKCS1_RSA_ENCRYPTION, SEC_OID_SHA384,
                                            nullptr) != SECSuccess)
        {
            fprintf(stderr, "ERROR: Error verifying signature.\n");
            return -1;
        }
        ++verified;
    }
    if (count == 1 && verified == 1) return 0;
    if (verified)
        fprintf(stderr, "ERROR: Only %u of %u signatures were verified.\n", verified, count);
    else
        fprintf(stderr, "ERROR: Not all signatures were verified.\n");
    return -1;
}
