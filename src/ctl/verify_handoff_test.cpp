/*
 * Tests verify-handoff end to end against a folder built in a temporary directory the way a source
 * publishes it. Folder writes an archive, a manifest naming the archive's size and digest, and a
 * handoff naming both, with an optional outcome bound to the handoff's digest. Each test runs
 * verify_handoff_main on a directory into string streams and reads the Verdict. The tests cover
 * the exact output for a good folder, the BAD lines in order for each tampering, the -- lines when
 * the handoff is absent, and exit 2 with empty output for wrong command lines.
 */
#include "ctl/verify_handoff.h"

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "host/paths.h"
#include "host/sha256.h"
#include "store/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace zandrel::ctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "5b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kSource = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDestination = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// value() takes hashing an in-memory string to succeed; these digests are the ones the checks
// print.
std::string sha(const std::string& bytes) { return host::sha256_bytes(bytes).value(); }

void put(const std::string& path, const std::string& text) {
  // remove_all first clears whatever is at the path, a file or a symbolic link, so each write
  // leaves a plain regular file.
  fs::remove_all(path);
  std::ofstream(path, std::ios::binary) << text;
}

// A handoff folder as a source publishes it: a small archive, a manifest
// that binds it, and a handoff naming both by size and digest.
struct Folder {
  testing::TempDir root;
  // The folder is named kId so that the folder-name check and the handoff's authorization_id
  // agree.
  std::string dir = root.file(kId);
  std::string archive = "not really zstd, but bytes all the same\n";
  json manifest;
  json handoff;

  Folder() {
    // runtime_sha appears both in the manifest's runtime digests and in the handoff's
    // binary_sha256, so the two documents agree on it.
    const std::string runtime_sha = std::string(64, 'b');
    manifest = json{{"archive", {{"bytes", archive.size()}, {"file", "checkpoint.tar.zst"}, {"sha256", sha(archive)}}},
                    {"container_id", std::string(64, 'c')},
                    {"destination_host_uuid", kDestination},
                    {"image_id", std::string(64, 'd')},
                    {"operation_id", "ckpt-1"},
                    {"runtime", {{"kernel", "6.1.0-test"}, {"sha256", {{host::kRuntimeCriu, runtime_sha}}}}},
                    {"source_host_uuid", kSource},
                    {"universe_uuid", testing::kU}};
    // The handoff repeats the manifest's archive member and names the manifest by the digest of
    // its written text, so the manifest check compares equal.
    handoff = json{{"archive", {{"bytes", archive.size()}, {"file", "checkpoint.tar.zst"}, {"sha256", sha(archive)}}},
                   {"authorization_id", kId},
                   {"checkpoint_operation_id", "ckpt-1"},
                   {"destination_host_uuid", kDestination},
                   {"format", "zandrel-transfer-handoff/1"},
                   {"image_id", std::string(64, 'd')},
                   {"kernel_release", "6.1.0-test"},
                   {"manifest", {{"file", "manifest.json"}, {"sha256", sha(manifest_text())}}},
                   {"runtime", {{"binary_sha256", runtime_sha}, {"git_id", "v3.15.5.3"}}},
                   {"source_container_id", std::string(64, 'c')},
                   {"source_host_uuid", kSource},
                   {"universe_uuid", testing::kU}};
    fs::create_directory(dir);
    put(path("checkpoint.tar.zst"), archive);
    put(path("manifest.json"), manifest_text());
    // The handoff is written last, after the files it describes.
    write_handoff(handoff);
  }

  std::string path(const char* name) const { return join_path(dir, name); }
  std::string manifest_text() const { return dump_document(manifest); }
  // handoff_text reproduces the bytes the constructor wrote, so its digest is the one the tool
  // prints and the outcome must carry; after write_handoff with a changed copy it no longer
  // matches the file.
  std::string handoff_text() const { return dump_document(handoff); }
  void write_handoff(const json& h) const { put(path("handoff.json"), dump_document(h)); }

  // The outcome a destination publishes for this handoff.
  json outcome(const std::string& result) const {
    // A restored outcome carries a container ID and any other result carries null, which is the
    // pairing the outcome rule requires.
    const bool restored = result == "restored";
    return json{{"format", "zandrel-transfer-outcome/1"},
                {"authorization_id", kId},
                {"handoff_sha256", sha(handoff_text())},
                {"universe_uuid", testing::kU},
                {"source_host_uuid", kSource},
                {"destination_host_uuid", kDestination},
                {"destination_operation_id", "restore-1"},
                {"result", result},
                {"restored_container_id", restored ? json(std::string(64, 'e')) : json(nullptr)}};
  }
  void write_outcome(const json& o) const { put(path("outcome.json"), dump_document(o)); }
};

struct Verdict {
  int code;
  std::string out, err;
  // Keeps the output lines that start with prefix, in printed order, so tests can compare just the
  // BAD or -- lines.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (std::string_view line : split_lines(out))
      if (starts_with(line, prefix)) found.emplace_back(line);
    return found;
  }
};

Verdict verify(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = verify_handoff_main(args, out, err);
  return Verdict{code, out.str(), err.str()};
}

TEST(VerifyHandoff, AGoodFolderPassesWithAndWithoutAnOutcome) {
  Folder f;
  // The whole output is compared, so this also pins the order and wording of every line for a good
  // folder.
  const std::string handoff_sha = sha(f.handoff_text());
  Verdict run = verify({f.dir});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, std::string("ok  folder: named after authorization ") + kId + "\n" +
                         "ok  handoff.json: format zandrel-transfer-handoff/1, every field well formed, sha256 " +
                         handoff_sha + "\n" + "ok  archive: " + std::to_string(f.archive.size()) + " bytes, sha256 " +
                         sha(f.archive) + " as the handoff says\n" + "ok  manifest: sha256 " + sha(f.manifest_text()) +
                         " as the handoff says, and it agrees with the handoff\n" +
                         "ok  outcome.json: none in this folder, nothing to check\n");
  EXPECT_EQ(run.err, "");
  // A trailing slash names the same folder.
  EXPECT_EQ(verify({f.dir + "/"}).code, 0);

  // Both results must bind: restored names its container, and not_restored names none.
  f.write_outcome(f.outcome("restored"));
  run = verify({f.dir});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.lines("ok  outcome.json"),
            std::vector<std::string>{"ok  outcome.json: result restored as container " + std::string(64, 'e') +
                                     ", bound to this handoff (sha256 " + handoff_sha + ")"});
  f.write_outcome(f.outcome("not_restored"));
  run = verify({f.dir});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.lines("ok  outcome.json"), std::vector<std::string>{"ok  outcome.json: result not_restored, bound to "
                                                                    "this handoff (sha256 " +
                                                                    handoff_sha + ")"});
}

// Each case tampers with a fresh Folder and lists the BAD lines it must produce. Matching is by
// prefix because parser messages and digests of the changed files follow the fixed text.
TEST(VerifyHandoff, EveryTamperIsNamedAndFailsTheCheck) {
  struct Case {
    std::string what;
    // Changes the good folder; returns the folder to check when it is another.
    std::function<std::string(Folder&)> tamper;
    // The BAD lines expected, each given by how it begins, in order.
    std::function<std::vector<std::string>(const Folder&)> bad;
  };
  // same applies a change in place and returns the unchanged folder path to check.
  const auto same = [](Folder& f, const std::function<void(Folder&)>& change) {
    change(f);
    return f.dir;
  };
  // with_field rewrites handoff.json with one field replaced while f.handoff keeps the original,
  // so f.handoff_text no longer matches the file.
  const auto with_field = [&](const char* field, json value) {
    return [=](Folder& f) {
      json h = f.handoff;
      h[field] = value;
      f.write_handoff(h);
      return f.dir;
    };
  };
  // malformed expects one BAD handoff line naming the fields, cut before the digest, followed by
  // any further lines given.
  const auto malformed = [](std::string fields, std::vector<std::string> more = {}) {
    return [=](const Folder&) {
      std::vector<std::string> lines{"BAD handoff.json: malformed fields: " + fields + ", sha256 "};
      lines.insert(lines.end(), more.begin(), more.end());
      return lines;
    };
  };
  // disagrees builds the manifest line for a handoff whose stated manifest digest still matches
  // but one of whose fields differs from the manifest.
  const auto disagrees = [](const Folder& f, const std::string& field) {
    return "BAD manifest: sha256 " + sha(f.manifest_text()) +
           " as the handoff says, but it disagrees with the handoff on " + field;
  };
  // disagreeing pairs a malformed handoff field with the manifest disagreement it causes; the two
  // names differ where the documents name the same value differently, such as source_container_id
  // and container_id.
  const auto disagreeing = [&](const char* field, const char* manifest_field) {
    return [=](const Folder& f) {
      return std::vector<std::string>{std::string("BAD handoff.json: malformed fields: ") + field + ", sha256 ",
                                      disagrees(f, manifest_field)};
    };
  };
  // outcome_with starts from a valid restored outcome and replaces one key, so only that key's
  // rule can fail.
  const auto outcome_with = [&](const char* key, json value) {
    return [=](Folder& f) {
      json o = f.outcome("restored");
      o[key] = value;
      f.write_outcome(o);
      return f.dir;
    };
  };
  // Handoff field cases come in three kinds: a field only the shape check rejects (format,
  // authorization_id, manifest, runtime) yields one BAD line; a malformed field the manifest also
  // carries adds the manifest's disagreement; a well-formed but different universe yields the
  // disagreement alone.
  const std::vector<Case> cases = {
      {"folder not named after an authorization",
       [](Folder& f) {
         // Renaming the folder fails both the folder name and the handoff's authorization_id,
         // which is checked against that name, while the handoff file itself stays untouched.
         const std::string other = f.root.file("not-an-id");
         fs::rename(f.dir, other);
         return other;
       },
       [](const Folder&) {
         return std::vector<std::string>{
             "BAD folder: \"not-an-id\" is not an authorization ID: authorization_id must be a UUID",
             "BAD handoff.json: malformed fields: authorization_id, sha256 "};
       }},
      {"handoff missing", [&](Folder& f) { return same(f, [](Folder& g) { fs::remove(g.path("handoff.json")); }); },
       [](const Folder&) { return std::vector<std::string>{"BAD handoff.json: missing"}; }},
      {"handoff not JSON",
       [&](Folder& f) { return same(f, [](Folder& g) { put(g.path("handoff.json"), "{\"format\":"); }); },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD handoff.json: " + f.path("handoff.json") + " is not valid JSON: "};
       }},
      {"handoff a JSON array", [&](Folder& f) { return same(f, [](Folder& g) { put(g.path("handoff.json"), "[]"); }); },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD handoff.json: " + f.path("handoff.json") + " is not a JSON object"};
       }},
      {"handoff a symbolic link",
       [&](Folder& f) {
         return same(f, [](Folder& g) {
           put(g.root.file("elsewhere.json"), g.handoff_text());
           fs::remove(g.path("handoff.json"));
           // The link points to a copy of the good handoff, so only the refusal to follow links
           // can fail.
           fs::create_symlink(g.root.file("elsewhere.json"), g.path("handoff.json"));
         });
       },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD handoff.json: " + f.path("handoff.json") + " is not a regular file"};
       }},
      {"handoff larger than the limit",
       [&](Folder& f) {
         // 65536 trailing spaces push the document past the 65536-byte limit while it stays valid
         // JSON, so only the size rule can fail.
         return same(f, [](Folder& g) { put(g.path("handoff.json"), g.handoff_text() + std::string(65536, ' ')); });
       },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD handoff.json: " + f.path("handoff.json") + " exceeds 65536 bytes"};
       }},
      {"format", with_field("format", "zandrel-transfer-handoff/2"), malformed("format")},
      {"authorization_id", with_field("authorization_id", "0b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e"),
       malformed("authorization_id")},
      {"universe_uuid", with_field("universe_uuid", "not-a-uuid"), disagreeing("universe_uuid", "universe_uuid")},
      {"source_host_uuid", with_field("source_host_uuid", 7), disagreeing("source_host_uuid", "source_host_uuid")},
      {"destination_host_uuid", with_field("destination_host_uuid", nullptr),
       disagreeing("destination_host_uuid", "destination_host_uuid")},
      {"source_container_id", with_field("source_container_id", std::string(64, 'C')),
       disagreeing("source_container_id", "container_id")},
      {"image_id", with_field("image_id", std::string(63, 'd')), disagreeing("image_id", "image_id")},
      {"checkpoint_operation_id", with_field("checkpoint_operation_id", "ckpt_1"),
       disagreeing("checkpoint_operation_id", "operation_id")},
      {"archive",
       with_field("archive", {{"file", "checkpoint.tar.zst"}, {"bytes", -1}, {"sha256", std::string(64, 'a')}}),
       [&](const Folder& f) {
         // A bytes value of -1 makes archive malformed, so the archive file check is skipped and
         // only the manifest, which still names the real size and digest, reports the
         // disagreement.
         return std::vector<std::string>{"BAD handoff.json: malformed fields: archive, sha256 ",
                                         disagrees(f, "archive")};
       }},
      {"manifest", with_field("manifest", {{"file", "other.json"}, {"sha256", std::string(64, 'a')}}),
       malformed("manifest")},
      {"runtime", with_field("runtime", {{"git_id", 3}, {"binary_sha256", std::string(64, 'b')}}),
       malformed("runtime")},
      {"kernel_release", with_field("kernel_release", ""), disagreeing("kernel_release", "kernel")},
      {"archive missing",
       [&](Folder& f) { return same(f, [](Folder& g) { fs::remove(g.path("checkpoint.tar.zst")); }); },
       [](const Folder&) { return std::vector<std::string>{"BAD archive: checkpoint.tar.zst is missing"}; }},
      {"archive truncated",
       [&](Folder& f) {
         // Ten bytes against the handoff's size: the size check fails before any hashing.
         return same(f, [](Folder& g) { put(g.path("checkpoint.tar.zst"), g.archive.substr(0, 10)); });
       },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD archive: 10 bytes, the handoff says " + std::to_string(f.archive.size())};
       }},
      {"archive byte flipped",
       [&](Folder& f) {
         return same(f, [](Folder& g) {
           std::string flipped = g.archive;
           // XOR with 0x20 changes one byte but keeps the length, so the size check passes and
           // only the digest can fail.
           flipped[3] = static_cast<char>(flipped[3] ^ 0x20);
           put(g.path("checkpoint.tar.zst"), flipped);
         });
       },
       [](const Folder& f) {
         std::string flipped = f.archive;
         flipped[3] = static_cast<char>(flipped[3] ^ 0x20);
         return std::vector<std::string>{"BAD archive: hashes to " + sha(flipped) + ", the handoff says " +
                                         sha(f.archive)};
       }},
      {"archive a symbolic link",
       [&](Folder& f) {
         return same(f, [](Folder& g) {
           put(g.root.file("archive"), g.archive);
           fs::remove(g.path("checkpoint.tar.zst"));
           // A link to an identical archive is refused before sizes are compared, like the handoff
           // link.
           fs::create_symlink(g.root.file("archive"), g.path("checkpoint.tar.zst"));
         });
       },
       [](const Folder& f) {
         return std::vector<std::string>{"BAD archive: " + f.path("checkpoint.tar.zst") + " is not a regular file"};
       }},
      {"manifest replaced", [&](Folder& f) { return same(f, [](Folder& g) { put(g.path("manifest.json"), "{}\n"); }); },
       [](const Folder& f) {
         // A different manifest text fails on its digest before its fields are compared.
         return std::vector<std::string>{"BAD manifest: hashes to " + sha("{}\n") + ", the handoff says " +
                                         sha(f.manifest_text())};
       }},
      {"manifest missing", [&](Folder& f) { return same(f, [](Folder& g) { fs::remove(g.path("manifest.json")); }); },
       [](const Folder&) { return std::vector<std::string>{"BAD manifest: manifest.json is missing"}; }},
      {"handoff for another universe than its manifest",
       with_field("universe_uuid", "0c2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"),
       [&](const Folder& f) { return std::vector<std::string>{disagrees(f, "universe_uuid")}; }},
      {"outcome bound to another handoff", outcome_with("handoff_sha256", std::string(64, 'a')),
       [](const Folder& f) {
         // The outcome's digest is quoted as found; the expected one is that of the untouched
         // handoff.
         return std::vector<std::string>{"BAD outcome.json: the outcome is bound to handoff \"" + std::string(64, 'a') +
                                         "\", not to this authorization's handoff " + sha(f.handoff_text())};
       }},
      {"outcome for another authorization", outcome_with("authorization_id", "0b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e"),
       [](const Folder&) {
         return std::vector<std::string>{"BAD outcome.json: the outcome names another authorization"};
       }},
      {"outcome restored without a container", outcome_with("restored_container_id", nullptr),
       [](const Folder&) {
         // restored with a null container ID breaks the rule that restored comes with a container
         // ID and not_restored without one; an unknown result breaks the same rule.
         return std::vector<std::string>{
             "BAD outcome.json: result must be restored with a restored container ID, or not_restored without one"};
       }},
      {"outcome with an unknown result", outcome_with("result", "maybe"),
       [](const Folder&) {
         return std::vector<std::string>{
             "BAD outcome.json: result must be restored with a restored container ID, or not_restored without one"};
       }},
      {"outcome not JSON",
       [&](Folder& f) { return same(f, [](Folder& g) { put(g.path("outcome.json"), "restored"); }); },
       [](const Folder& f) {
         // A bare word is not JSON, so the outcome read fails before any binding is judged.
         return std::vector<std::string>{"BAD outcome.json: " + f.path("outcome.json") + " is not valid JSON: "};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    // tamper may return another directory, as the renamed folder case does.
    const std::string dir = c.tamper(f);
    const Verdict run = verify({dir});
    EXPECT_EQ(run.code, 1) << run.out;
    const std::vector<std::string> expected = c.bad(f);
    const std::vector<std::string> found = run.lines("BAD ");
    // ASSERT ends the case when the counts differ, so the prefix loop below stays within expected.
    ASSERT_EQ(found.size(), expected.size()) << run.out;
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_TRUE(starts_with(found[i], expected[i])) << found[i] << "\n  does not begin with\n" << expected[i];
  }
}

TEST(VerifyHandoff, WhatCannotBeCheckedIsSaidSo) {
  Folder f;
  // With the handoff removed and an outcome present, three subjects go unchecked; exit 1 comes
  // from the missing handoff's BAD line, since skipped lines add no failure.
  fs::remove(f.path("handoff.json"));
  f.write_outcome(f.outcome("restored"));
  Verdict run = verify({f.dir});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.lines("--  "),
            (std::vector<std::string>{"--  archive: not checked without a handoff",
                                      "--  manifest: not checked without a handoff",
                                      "--  outcome.json: not checked without a handoff to bind it to"}));
}

TEST(VerifyHandoff, AWrongCommandLineExitsTwo) {
  Folder f;
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {f.dir, f.dir}, {"--all"}, {f.root.file("absent")}, {f.path("checkpoint.tar.zst")}};
  for (const auto& args : command_lines) {
    const Verdict run = verify(args);
    EXPECT_EQ(run.code, 2) << (args.empty() ? "" : args[0]);
    // Usage errors write only to err, never a verdict line.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

}  // namespace
}  // namespace zandrel::ctl
