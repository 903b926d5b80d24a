// Security primitives and secured chunks for every policy and mode: round trips in both
// directions, chunking at the buffer limits, and refusal of tampered, misdirected or disordered
// chunks with the status a peer would get.
#include <gtest/gtest.h>

#include "opcua/secure/chunk.h"
#include "opcua/test_pki.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace corvane::opcua::secure;
using MSM = ua::MessageSecurityMode;
using corvane::testing::Party;

namespace {

// Turns lower-case hex into bytes, pairing digits as they come: "5b" gives 5 * 16 + 11 = 91. Other
// characters, capitals included, are skipped, and an odd last digit is dropped.
std::string Unhex(std::string_view h) {
  std::string o;
  // -1 means that no first half of a pair is waiting.
  int hi = -1;
  for (char c : h) {
    int v = c >= 'a' ? c - 'a' + 10 : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      o += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return o;
}


// RSA keys are slow to generate, so each party is made once, on first use, and shared by all the
// tests here.
const Party& Client() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:client", 2048);
  return p;
}
const Party& Server() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:server", 2048);
  return p;
}
// Serves two purposes: a larger RSA block size for policies that allow it, and a recipient that
// the ordinary server cannot stand in for.
const Party& Server4096() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:server4096", 4096);
  return p;
}

// A pair of codecs as a client and a server hold them after OPN.
struct Pair {
  ChunkCodec client, server;
  // Named after the sender: client_keys protect what the client sends, so the server decodes with
  // client_keys too, and the other way round for replies.
  SymmetricKeys client_keys, server_keys;
};

// Gives both ends the same policy, mode and channel id. The server's remote_cert is left unset,
// because it is learned from the first OPN that is decoded. For policy None there are no
// certificates, nonces or keys.
Pair MakePair(const SecurityPolicy* p, MSM mode, const Party& srv = Server()) {
  Pair x;
  x.client.sec.policy = x.server.sec.policy = p;
  x.client.sec.mode = x.server.sec.mode = mode;
  if (!p->none) {
    x.client.sec.local_key = Client().key;
    x.client.sec.local_cert = Client().cert;
    x.client.sec.remote_cert = srv.cert;
    x.server.sec.local_key = srv.key;
    x.server.sec.local_cert = srv.cert;
    std::string cn = RandomBytes(p->nonce_length), sn = RandomBytes(p->nonce_length);
    // The order of the nonces decides the direction: the receiver's nonce comes first and the
    // sender's second. Swapping them in one call would give both directions the same keys.
    x.client_keys = DeriveKeys(*p, sn, cn);
    x.server_keys = DeriveKeys(*p, cn, sn);
  }
  x.client.channel_id = x.server.channel_id = 7;
  return x;
}

const char* kPolicies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                           "Aes256_Sha256_RsaPss"};

}  // namespace

TEST(OpcUaCrypto, PrfHmacAesAndKeyDerivation) {
  // The TLS 1.2 PRF test vector (P_SHA256 over label + seed).
  std::string out = PSha(HashAlg::Sha256, Unhex("9bbe436ba940f017b17652849a71db35"),
                         "test label" + Unhex("a0ba9f936cda311827a6f796ffd5198c"), 100);
  // 100 bytes are produced but only the first 16 are compared with the vector.
  EXPECT_EQ(out.substr(0, 16), Unhex("e3f229ba727be17b8d122620557cd453"));
  // RFC 2202 HMAC-SHA1 case 2 and RFC 4231 HMAC-SHA256 case 2.
  EXPECT_EQ(Hmac(HashAlg::Sha1, "Jefe", "what do ya want for nothing?"),
            Unhex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
  EXPECT_EQ(Hmac(HashAlg::Sha256, "Jefe", "what do ya want for nothing?"),
            Unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // 48 bytes are exactly three AES blocks. AesCbc adds no padding, so the five-byte input further
  // down is refused and callers must pad to a multiple of 16 themselves.
  std::string key(32, 'k'), iv(16, 'i'), data(48, 'd');
  auto enc = AesCbc(true, key, iv, data);
  ASSERT_TRUE(enc);
  EXPECT_NE(*enc, data);
  EXPECT_EQ(*AesCbc(false, key, iv, *enc), data);
  EXPECT_FALSE(AesCbc(true, key, iv, "short"));
  // Each side derives the other's keys from the same two nonces.
  const auto& p = *FindPolicy("Aes128_Sha256_RsaOaep");
  auto k = DeriveKeys(p, "server-nonce-32-bytes-----------", "client-nonce-32-bytes-----------");
  // This policy signs with HMAC-SHA256 and encrypts with AES-128, hence 32 bytes for signing and
  // 16 for encryption. The IV is one AES block.
  EXPECT_EQ(k.sign.size(), 32u);
  EXPECT_EQ(k.encrypt.size(), 16u);
  EXPECT_EQ(k.iv.size(), 16u);
  // A policy is found by its full URI as well as by its short name, and an unknown name gives a
  // null pointer that callers have to check.
  EXPECT_EQ(FindPolicy("http://opcfoundation.org/UA/SecurityPolicy#Basic256")->name, "Basic256");
  EXPECT_EQ(FindPolicy("Basic512"), nullptr);
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

TEST(OpcUaCrypto, CertificatesKeysAndSignatures) {
  const auto& c = Client();
  EXPECT_EQ(c.cert.ApplicationUri(), "urn:corvane:test:client");
  // The thumbprint is a SHA-1 digest, so 20 bytes; KeyBytes is the modulus length, 2048 / 8 = 256.
  EXPECT_EQ(c.cert.Thumbprint().size(), 20u);
  EXPECT_EQ(c.cert.KeyBytes(), 256u);
  EXPECT_TRUE(c.key.Matches(c.cert));
  EXPECT_FALSE(c.key.Matches(Server().cert));
  auto pem = Certificate::FromPem(c.cert.Pem());
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, c.cert);
  auto key = PrivateKey::FromPem(c.key.PemPkcs1());
  ASSERT_TRUE(key);
  EXPECT_NE(c.key.PemPkcs1().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(key->Matches(c.cert));
  EXPECT_FALSE(Certificate::FromDer("not a certificate"));

  // A certificate issued by the server's certificate checks against it and not against another.
  auto user_key = *PrivateKey::GenerateRsa(2048);
  CertificateRequest r;
  r.subject = {{"CN", "user"}};
  r.validity = std::chrono::hours(1);
  // Signed with the server's key and certificate, not with user_key, which only supplies the
  // public key being certified.
  auto issued = CreateCertificate(r, user_key, Server().key, &Server().cert);
  ASSERT_TRUE(issued) << issued.error().What();
  EXPECT_TRUE(issued->SignedBy(Server().cert));
  EXPECT_FALSE(issued->SignedBy(Client().cert));
  EXPECT_TRUE(issued->ValidAt(std::chrono::system_clock::now()));
  // The certificate lives for one hour, so two hours from now lies outside its period.
  EXPECT_FALSE(issued->ValidAt(std::chrono::system_clock::now() + std::chrono::hours(2)));

  for (SignAlg a : {SignAlg::Pkcs1Sha1, SignAlg::Pkcs1Sha256, SignAlg::PssSha256}) {
    auto sig = RsaSign(c.key, "data", a);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(RsaVerify(c.cert, "data", *sig, a));
    // A signature has to fail both for changed data and for another party's certificate, under
    // each algorithm.
    EXPECT_FALSE(RsaVerify(c.cert, "datA", *sig, a));
    EXPECT_FALSE(RsaVerify(Server().cert, "data", *sig, a));
  }
  // Too long for one RSA operation, so it is split into blocks. With a 256-byte key, PKCS #1
  // padding leaves 245 bytes per block, so 1000 bytes take 5 blocks and 1280 bytes of output; OAEP
  // with SHA-256 leaves 190, so 6 blocks and 1536 bytes.
  std::string long_text(1000, 'x');
  for (RsaPadding p : {RsaPadding::Pkcs1, RsaPadding::OaepSha1, RsaPadding::OaepSha256}) {
    auto enc = RsaEncrypt(c.cert, long_text, p);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size() % 256, 0u);
    EXPECT_EQ(*RsaDecrypt(c.key, *enc, p), long_text);
    EXPECT_FALSE(RsaDecrypt(Server().key, *enc, p));
  }
}

TEST(OpcUaChunks, EveryPolicyAndModeRoundTripsBothWays) {
  for (const char* name : kPolicies) {
    for (MSM mode : {MSM::Sign, MSM::SignAndEncrypt}) {
      for (const Party* srv : {&Server(), &Server4096()}) {
        SCOPED_TRACE(std::string(name) + (mode == MSM::Sign ? " Sign " : " SignAndEncrypt ") +
                     std::to_string(srv->cert.KeyBytes() * 8));
        const SecurityPolicy* p = FindPolicy(name);
        // The 4096-bit server has KeyBytes 512, so 512 * 8 = 4096 is compared with the policy's
        // limit, and policies capped below that skip this server.
        if (srv->cert.KeyBytes() * 8 > p->max_key_bits) continue;
        Pair x = MakePair(p, mode, *srv);
        // OPN: asymmetric both ways; the server learns the client certificate from the chunk.
        for (size_t body_len : {0u, 1u, 100u, 1000u}) {
          std::string body(body_len, 'b');
          auto opn = x.client.EncodeOpn(3, body);
          ASSERT_TRUE(opn) << opn.error().What();
          // Short bodies prove nothing here: an empty string is found in any text, and a single
          // 'b' can turn up in ciphertext by chance. OPN is encrypted in Sign mode as well, so the
          // check holds for both modes.
          if (body_len >= 100) {
            EXPECT_EQ(opn->find(body), std::string::npos) << "body travels encrypted";
          }
          auto got = x.server.DecodeOpn(*opn);
          ASSERT_TRUE(got) << got.error().What();
          EXPECT_EQ(got->body, body);
          EXPECT_EQ(got->request_id, 3u);
          // The server had no client certificate before this decode, and it needs one to encrypt
          // the reply that follows.
          EXPECT_EQ(x.server.sec.remote_cert, Client().cert);
          auto back = x.server.EncodeOpn(3, body);
          ASSERT_TRUE(back) << back.error().What();
          auto got2 = x.client.DecodeOpn(*back);
          ASSERT_TRUE(got2) << got2.error().What();
          EXPECT_EQ(got2->body, body);
        }
        // MSG: one chunk, and a message split over several chunks at the buffer limit.
        Limits lim;
        lim.send_buffer = 8192;
        // 8192 * 3 + 5 is 24581 bytes, which needs at least four chunks even before headers and
        // signatures take their share.
        for (size_t body_len : {0u, 1u, 8192u * 3 + 5}) {
          std::string body(body_len, '\0');
          // A changing pattern (0, 7, 14 and so on) makes lost or shifted bytes visible, which a
          // constant fill would hide.
          for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
          auto chunks = x.client.EncodeSymmetric("MSG", 1, x.client_keys, 9, body, lim);
          ASSERT_TRUE(chunks) << chunks.error().What();
          Assembler as(lim);
          std::optional<std::string> whole;
          for (const auto& c : *chunks) {
            EXPECT_LE(c.size(), lim.send_buffer);
            if (mode == MSM::SignAndEncrypt) {
              // The first 16 bytes, message header and token id, stay in the clear, and what
              // follows must be whole AES blocks.
              EXPECT_EQ((c.size() - 16) % 16, 0u);
            }
            auto d = x.server.DecodeSymmetric(c, x.client_keys);
            ASSERT_TRUE(d) << d.error().What();
            // The same server codec checks all three messages, so sequence numbers have to run on
            // from one message to the next and not just within one.
            ASSERT_TRUE(x.server.CheckSequence(d->sequence));
            auto r = as.Add(std::move(*d));
            ASSERT_TRUE(r);
            // Holds a value only if the latest chunk completed the message, so the assertion after
            // the loop also proves that the last chunk was marked final.
            whole = *r;
          }
          ASSERT_TRUE(whole);
          EXPECT_EQ(*whole, body);
        }
        // Keys of the other direction do not open a chunk.
        auto c = x.server.EncodeSymmetric("MSG", 1, x.server_keys, 2, "reply", lim);
        ASSERT_TRUE(c);
        // Decoding with the right keys first shows that the chunk itself is sound, so the failure
        // on the next line is down to the keys alone.
        EXPECT_TRUE(x.client.DecodeSymmetric((*c)[0], x.server_keys));
        EXPECT_FALSE(x.client.DecodeSymmetric((*c)[0], x.client_keys));
      }
    }
  }
}

TEST(OpcUaChunks, NoneChunksAreFramedOnly) {
  Pair x = MakePair(&PolicyNone(), MSM::None);
  auto opn = x.client.EncodeOpn(1, "hello");
  ASSERT_TRUE(opn);
  EXPECT_EQ(opn->substr(0, 4), "OPNF");
  // With policy None the body can be read in the chunk, the opposite of what the secured policies
  // are checked for.
  EXPECT_NE(opn->find("hello"), std::string::npos);
  EXPECT_EQ(x.server.DecodeOpn(*opn)->body, "hello");
  Limits lim;
  lim.send_buffer = 8192;
  // Headers take 24 bytes: 12 for the message header with channel id, 4 for the token id and 8 for
  // the sequence header. So 8168 body bytes fill the buffer exactly, and one more byte makes a
  // second chunk.
  auto m = x.client.EncodeSymmetric("MSG", 0, {}, 2, std::string(8192 - 24, 'x'), lim);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u) << "a body of buffer size minus headers fits one chunk";
  m = x.client.EncodeSymmetric("MSG", 0, {}, 2, std::string(8192 - 23, 'x'), lim);
  EXPECT_EQ(m->size(), 2u);
}

TEST(OpcUaChunks, TamperedMisdirectedAndDisorderedChunksAreRefused) {
  const SecurityPolicy* p = FindPolicy("Basic256Sha256");
  for (MSM mode : {MSM::Sign, MSM::SignAndEncrypt}) {
    SCOPED_TRACE(mode == MSM::Sign ? "Sign" : "SignAndEncrypt");
    Pair x = MakePair(p, mode);
    Limits lim;
    auto opn = *x.client.EncodeOpn(1, std::string(50, 'o'));
    // Offset 20 of an OPN falls inside the policy URI, which starts at 16 after the 12-byte header
    // and its own length field. A flipped bit there makes the policy unknown, hence a different
    // status from the other two positions.
    for (size_t at : {size_t{20}, opn.size() / 2, opn.size() - 1}) {
      std::string t = opn;
      t[at] ^= 0x01;
      // DecodeOpn can change the codec by storing the peer's certificate, so each attempt works on
      // a copy and x.server stays as it was.
      ChunkCodec fresh = x.server;
      auto r = fresh.DecodeOpn(t);
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), at == size_t{20} ? ua::status::BadSecurityPolicyRejected : ua::status::BadSecurityChecksFailed)
          << r.error().What();
    }
    auto msg = (*x.client.EncodeSymmetric("MSG", 1, x.client_keys, 2, std::string(100, 'm'), lim))[0];
    // Here offset 20 lies just past the 16 clear bytes, in the sequence header. That is readable
    // in Sign mode but covered by the signature, so all three positions give the same status.
    for (size_t at : {size_t{20}, msg.size() / 2, msg.size() - 1}) {
      std::string t = msg;
      t[at] ^= 0x01;
      auto r = x.server.DecodeSymmetric(t, x.client_keys);
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), ua::status::BadSecurityChecksFailed);
    }
    // An OPN encrypted for another server's certificate.
    ChunkCodec other = x.client;
    // The chunk names the certificate it was encrypted for, so the server can tell that it is not
    // the recipient and answers with a certificate status, not a general security failure.
    other.sec.remote_cert = Server4096().cert;
    auto wrong = other.EncodeOpn(1, "x");
    ASSERT_TRUE(wrong);
    auto r = x.server.DecodeOpn(*wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), ua::status::BadCertificateInvalid);
    // An OPN of another policy than the channel's.
    ChunkCodec other_policy = x.client;
    other_policy.sec.policy = FindPolicy("Basic256");
    r = x.server.DecodeOpn(*other_policy.EncodeOpn(1, "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), ua::status::BadSecurityPolicyRejected);
  }
  // A new codec takes any first number, here 40, and then wants exactly one more each time. The
  // repeated 41 is refused, and so is 43, because 42 is still the number due.
  ChunkCodec c;
  EXPECT_TRUE(c.CheckSequence(40));
  EXPECT_TRUE(c.CheckSequence(41));
  auto r = c.CheckSequence(41);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), ua::status::BadSequenceNumberInvalid);
  EXPECT_FALSE(c.CheckSequence(43));
  ChunkCodec w;
  // This value is among the last 1024 before the 32-bit limit of 4294967295, so the sequence may
  // restart, and 5 is accepted as the next number though it is not one higher.
  EXPECT_TRUE(w.CheckSequence(4294966300u));
  EXPECT_TRUE(w.CheckSequence(5)) << "wraps below 1024 near the top";
}

TEST(OpcUaChunks, AssemblerBoundsMessagesAndHonoursAbort) {
  Limits lim;
  lim.max_message = 10;
  lim.max_chunks = 3;
  struct Case {
    const char* name;
    std::vector<std::pair<char, std::string>> chunks;
    bool ok;
  };
  // The limits are inclusive: 5 + 5 = 10 bytes fit, while 6 + 5 = 11 do not, whether split or in
  // one chunk. Four chunks fail although they hold only 4 bytes. The abort body is given its
  // length explicitly because it starts with a zero byte, which would otherwise end the string.
  const Case cases[] = {
      {"fits", {{'C', "12345"}, {'F', "67890"}}, true},
      {"too large", {{'C', "123456"}, {'F', "78901"}}, false},
      {"single too large", {{'F', "12345678901"}}, false},
      {"too many chunks", {{'C', "1"}, {'C', "2"}, {'C', "3"}, {'F', "4"}}, false},
      {"aborted", {{'C', "1"}, {'A', std::string("\x00\x00\x0b\x80\xff\xff\xff\xff", 8)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler as(lim);
    bool failed = false;
    std::optional<std::string> done;
    for (const auto& [t, b] : c.chunks) {
      Chunk ch;
      ch.chunk_type = t;
      ch.request_id = 1;
      ch.body = b;
      auto r = as.Add(std::move(ch));
      if (!r) {
        failed = true;
        if (t == 'A') {
          // An abort reaches the caller as an error with the status the sender put in the chunk,
          // not as a generic one.
          EXPECT_EQ(StatusOf(r.error()), ua::status::BadServiceUnsupported);
        }
        break;
      }
      done = *r;
    }
    // Success needs both no refusal and a completed message. Which chunk caused a refusal is not
    // checked, only that one did.
    EXPECT_EQ(!failed && done.has_value(), c.ok);
  }
}
