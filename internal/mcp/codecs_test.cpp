/*
 * Checks the codecs that read agents' MCP server settings (Claude, Codex, Kilo, OpenClaw, Hermes)
 * into one Canonical set and write them back. The usual path is native text to Canonical,
 * ExtractSecrets to move values out, Encode and Decode for the stored payload, ExpandSecrets to
 * bring values back, then the shape's writer. The merge tests take an existing settings file and
 * require that only its server block changes. The interop tests hand the written TOML and YAML to
 * Python's readers, so they need /usr/bin/python3 with tomllib and yaml. J, S and Set are the
 * shared helpers: comparing through S(J(...)) ignores key order and spacing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json_value.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/mcp/toml_shape.h"
#include "internal/mcp/tree.h"
#include "internal/mcp/yaml_shape.h"
#include "testing/temp_dir.h"

namespace torvelin::mcp {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Text that does not parse fails the test through EXPECT but does not stop it: the caller goes on
// with a default value, so a later comparison may fail as well.
base::JsonValue J(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? Normalize(*v) : base::JsonValue();
}

// The JSON text of a value, keys sorted, for readable comparisons.
std::string S(const base::JsonValue& v) { return WriteJson(v, false).value(); }

// Builds a set by way of the Claude reader, so what comes back is already split: text members of
// "env" are in Env, the others are in Other under kEnvNonString.
Canonical Set(std::string_view servers_json) {
  return FromMCPJSON(R"({"mcpServers":)" + std::string(servers_json) + "}").value();
}

// The encoded payload has one fixed spelling for a set, and Decode is strict about the fields it
// knows while tolerating what follows the first JSON value.
TEST(CanonicalTest, EncodeIsSortedCompactAndDecodesBack) {
  EXPECT_EQ(Encode(Canonical{}).value(), R"({"servers":{}})");
  // Servers and env members are given out of order on purpose, so that the expected text below
  // shows sorting and not the order of input.
  Canonical set = Set(
      R"({"b":{"url":"<x>","type":"http"},"a":{"command":"run","env":{"Z":"1","A":"2","N":7}}})");
  const std::string encoded = Encode(set).value();
  EXPECT_EQ(
      encoded,
      R"({"servers":{"a":{"env":{"A":"2","Z":"1"},"other":{"__torvelin_env_nonstring":{"N":7},)"
      R"("command":"run"}},"b":{"other":{"type":"http","url":"\u003cx\u003e"}}}})");
  EXPECT_EQ(Decode(encoded).value(), set);
  // Decode reads one value and stops; bytes after it cause no error.
  EXPECT_EQ(Decode(encoded + "trailing bytes are not examined").value(), set);
  // A JSON null decodes to a set with no servers, not to an error.
  EXPECT_TRUE(Decode("null").value().Servers.empty());

  struct Bad {
    const char* Doc;
    const char* Text;
  };
  // Unknown fields are refused both at the top and inside a server, so a misspelt "envs" is
  // reported and not silently dropped. An env value must be text here, since the numbers belong
  // under "other".
  for (const Bad& b : {Bad{R"({"servers":{},"extra":1})", "unknown field \"extra\""},
                       Bad{R"({"servers":{"a":{"envs":{}}}})", "unknown field \"envs\""},
                       Bad{R"({"servers":{"a":{"env":{"K":1}}}})", "is not text"},
                       Bad{R"({"servers":[]})", "\"servers\" is not an object"},
                       Bad{"{", "unexpected end of JSON input"}}) {
    SCOPED_TRACE(b.Doc);
    auto r = Decode(b.Doc);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("mcp: decode canonical: "));
    EXPECT_THAT(r.error().Message(), HasSubstr(b.Text));
  }
}

TEST(CanonicalTest, ImportLeavesReferencesAndExportExpandsThem) {
  Canonical set = Set(R"({"gh":{"command":"gh-mcp","env":{"TOKEN":"ghp_123","HOST":"x","PORT":1}},
                         "other":{"url":"u"}})");
  // ExtractSecrets changes the set in place and returns the values it took out, keyed
  // "server.NAME". PORT is a number, so it is neither in the map nor replaced: it stays readable
  // in the payload.
  auto secrets = ExtractSecrets(set);
  EXPECT_EQ(secrets,
            (std::map<std::string, std::string>{{"gh.HOST", "x"}, {"gh.TOKEN", "ghp_123"}}));
  const std::string payload = Encode(set).value();
  EXPECT_THAT(payload, HasSubstr(R"("TOKEN":"${secret:gh.TOKEN}")"));
  EXPECT_THAT(payload, ::testing::Not(HasSubstr("ghp_123")));
  EXPECT_THAT(payload, HasSubstr(R"("__torvelin_env_nonstring":{"PORT":1})"));

  // The same map must be handed back to ExpandSecrets, which also works in place. Its result is an
  // error that tests false on success, hence ASSERT_FALSE.
  Canonical back = Decode(payload).value();
  ASSERT_FALSE(ExpandSecrets(back, secrets));
  EXPECT_EQ(S(J(ToMCPJSON(back).value())),
            S(J(R"({"mcpServers":{"gh":{"command":"gh-mcp","env":{"HOST":"x","PORT":1,
                 "TOKEN":"ghp_123"}},"other":{"url":"u"}}})")));

  // Unknown names are listed sorted, with repeats; known ones are replaced anyway; a value with
  // text before the reference is no reference.
  Canonical partial = Set(R"({"a":{"env":{"K":"${secret:zz}","L":"${secret:a.L}","M":"${secret:zz}",
                             "P":"pre${secret:a.L}"}}})");
  // K and M both ask for "zz", which gives the repeat in the message. The error does not undo the
  // work on L, so after a failure the set is partly expanded.
  auto err = ExpandSecrets(partial, {{"a.L", "value"}});
  EXPECT_EQ(err.Message(), "mcp: missing secrets: [zz zz]");
  EXPECT_EQ(partial.Servers["a"].Env["L"], "value");
  EXPECT_EQ(partial.Servers["a"].Env["P"], "pre${secret:a.L}");
}

// Every shape's secret-bearing fields: the environment and the HTTP headers. Import leaves only
// references in the payload; export brings the values back into the shape's own fields.
TEST(CanonicalTest, HeaderAndEnvSecretsOfEveryShapeBecomeReferences) {
  // One row for each shape. Each planted value begins with "PLANT", so a single search of the
  // payload finds a leak from either field.
  struct Shape {
    const char* Name;
    std::function<base::Result<Canonical>(std::string_view)> Read;
    std::function<base::Result<std::string>(const Canonical&)> Write;
    std::string Native;
    std::vector<std::string> Refs;  // the secret names the payload must refer to
  };
  // An environment secret is named "server.NAME", while a header secret also carries the field it
  // came from: "s.headers.Authorization", or "s.http_headers.X-Api-Key" for Codex. The field name
  // keeps a header and a variable of the same name apart.
  const std::vector<Shape> shapes = {
      {"claude",
       FromMCPJSON,
       ToMCPJSON,
       R"({"mcpServers":{"s":{"type":"http","url":"https://x","headers":{"Authorization":"PLANT-H"},
           "env":{"TOKEN":"PLANT-E"}}}})",
       {"s.headers.Authorization", "s.TOKEN"}},
      {"codex",
       FromMCPTOML,
       ToMCPTOML,
       "[mcp_servers.s]\nurl = \"https://x\"\nhttp_headers = { \"X-Api-Key\" = \"PLANT-H\" }\n"
       "env_http_headers = { \"X-Other\" = \"OTHER_VAR\" }\n[mcp_servers.s.env]\nTOKEN = "
       "\"PLANT-E\"\n",
       {"s.http_headers.X-Api-Key", "s.TOKEN"}},
      {"kilo",
       FromKiloJSONC,
       ToKiloJSONC,
       R"({"mcp":{"s":{"type":"remote","url":"https://x","headers":{"Authorization":"PLANT-H"}},
           "l":{"type":"local","command":["run"],"environment":{"TOKEN":"PLANT-E"}}}})",
       {"s.headers.Authorization", "l.TOKEN"}},
      {"openclaw",
       FromOpenClawJSON,
       ToOpenClawJSON,
       R"({"mcp":{"servers":{"s":{"url":"https://x","headers":{"Authorization":"PLANT-H"},
           "env":{"TOKEN":"PLANT-E"}}}}})",
       {"s.headers.Authorization", "s.TOKEN"}},
      {"hermes",
       FromHermesYAML,
       ToHermesYAML,
       "mcp_servers:\n  s:\n    url: https://x\n    headers:\n      Authorization: PLANT-H\n"
       "    env:\n      TOKEN: PLANT-E\n",
       {"s.headers.Authorization", "s.TOKEN"}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.Name);
    auto read = shape.Read(shape.Native);
    ASSERT_TRUE(read) << read.error().Message();
    Canonical set = *read;
    // The copy has to be taken before ExtractSecrets, which overwrites the values in the set with
    // references.
    const Canonical original = set;
    auto secrets = ExtractSecrets(set);
    const std::string payload = Encode(set).value();
    EXPECT_THAT(payload, ::testing::Not(HasSubstr("PLANT")));
    for (const std::string& ref : shape.Refs) {
      EXPECT_THAT(payload, HasSubstr("${secret:" + ref + "}"));
      EXPECT_THAT(secrets[ref], ::testing::StartsWith("PLANT-"));
    }
    if (std::string(shape.Name) == "codex") {
      EXPECT_THAT(payload, HasSubstr(R"("X-Other":"OTHER_VAR")"));  // a variable's name, no value
    }
    // Expansion works on the decoded payload and not on the set above, so the comparison covers
    // the whole trip: extract, encode, decode, expand.
    Canonical back = Decode(payload).value();
    ASSERT_FALSE(ExpandSecrets(back, secrets));
    EXPECT_EQ(back, original);
    // Equality of the sets does not show that the writer puts the values out, so the native text
    // is searched for both of them.
    const std::string written = shape.Write(back).value();
    EXPECT_THAT(written, HasSubstr("PLANT-H"));
    EXPECT_THAT(written, HasSubstr("PLANT-E"));
  }

  // A header stored in the clear by an older record is written back as it was; a reference to a
  // secret that is gone is reported like an environment one.
  Canonical old = Decode(R"({"servers":{"s":{"other":{"headers":{"A":"plain","B":"${secret:s.x}"},)"
                         R"("url":"u"}}}})")
                      .value();
  // An empty map makes the one reference unknown. "A" is plain text and is not counted as missing,
  // and "B" keeps its reference after the failed call.
  EXPECT_EQ(ExpandSecrets(old, {}).Message(), "mcp: missing secrets: [s.x]");
  EXPECT_EQ(S(old.Servers["s"].Other["headers"]), R"({"A":"plain","B":"${secret:s.x}"})");
}

TEST(ClaudeShapeTest, EnvSplitAndMerge) {
  Canonical set = Set(R"({"s":{"command":"x","env":{"T":"text","N":1.5,"B":true}},
                         "drop":{"env":"not an object"},"empty":{"env":{}},
                         "skipped-text":"x","skipped-number":3,"skipped-list":[1]})");
  // Of the six members, three (a text, a number and a list) are not objects and are left out. A
  // server whose "env" has the wrong type still counts as a server.
  ASSERT_EQ(set.Servers.size(), 3u);
  EXPECT_EQ(set.Servers["s"].Env, (std::map<std::string, std::string>{{"T", "text"}}));
  EXPECT_EQ(S(set.Servers["s"].Other.at(std::string(kEnvNonString))), R"({"B":true,"N":1.5})");
  // The writer puts both halves back into one sorted "env": B and N from the reserved member, T
  // from Env. An env that was empty or not an object is not written at all, so "drop" and "empty"
  // both become {}.
  const std::string out = ToMCPJSON(set).value();
  EXPECT_EQ(
      out,
      R"({"mcpServers":{"drop":{},"empty":{},"s":{"command":"x","env":{"B":true,"N":1.5,"T":"text"}}}})");
  EXPECT_THAT(out, ::testing::Not(HasSubstr(std::string(kEnvNonString))));

  // A file without "mcpServers" has no servers, but a null in its place is an error. The two cases
  // must not be treated alike.
  EXPECT_TRUE(FromMCPJSON(R"({"projects":{}})").value().Servers.empty());
  EXPECT_EQ(FromMCPJSON(R"({"mcpServers":null})").error().Message(),
            "mcp: mcpServers is not an object");
  EXPECT_THAT(FromMCPJSON(R"({"mcpServers":{})").error().Message(),
              HasSubstr("mcp: parse .mcp.json: "));
}

TEST(KiloShapeTest, CommandListsTypesAndEnvironment) {
  Canonical set = FromKiloJSONC(R"({
    // servers
    "mcp": {
      "fs": {"type": "local", "command": ["npx", "-y", "@x/fs"], "environment": {"K": "v"}},
      "one": {"command": ["solo"]},
      "none": {"command": []},
      "web": {"type": "streamable-http", "url": "https://x"}
    }
  })")
                      .value();
  // "type": "local" and "enabled": true beside a command are Kilo's defaults, which the writer
  // adds: not part of the server.
  EXPECT_EQ(S(J(Encode(set).value())), S(J(R"({"servers":{
    "fs":{"env":{"K":"v"},"other":{"args":["-y","@x/fs"],"command":"npx"}},
    "none":{},"one":{"other":{"command":"solo"}},
    "web":{"other":{"type":"http","url":"https://x"}}}})")));
  // So a server read from another agent comes back from Kilo's file as it went in.
  for (const char* claude :
       {R"({"mcpServers":{"a":{"command":"echo"}}})",
        R"({"mcpServers":{"a":{"command":"run","args":["x"],"env":{"K":"v"}}}})",
        R"({"mcpServers":{"a":{"command":"run","enabled":false}}})"}) {
    // The third text has "enabled": false, which is not Kilo's default and so has to survive the
    // trip, while the "enabled": true that the writer adds for the first two must vanish on
    // reading.
    Canonical in = FromMCPJSON(claude).value();
    EXPECT_EQ(FromKiloJSONC(ToKiloJSONC(in).value()).value(), in) << claude;
  }

  // Writing joins what reading split: "npx" and ["-y","@x/fs"] become one list again. "none" had
  // an empty list, which reads as no command, so it gets neither a type nor "enabled". The kind
  // "http" is spelled "remote" here.
  EXPECT_EQ(S(J(ToKiloJSONC(set).value())), S(J(R"({"mcp":{
    "fs":{"command":["npx","-y","@x/fs"],"enabled":true,"environment":{"K":"v"},"type":"local"},
    "none":{},"one":{"command":["solo"],"enabled":true,"type":"local"},
    "web":{"type":"remote","url":"https://x"}}})")));
  EXPECT_EQ(S(J(ToMCPJSON(set).value())), S(J(R"({"mcpServers":{
    "fs":{"args":["-y","@x/fs"],"command":"npx","env":{"K":"v"}},
    "none":{},"one":{"command":"solo"},"web":{"type":"http","url":"https://x"}}})")));
  // The output is indented by two spaces a level.
  EXPECT_THAT(ToKiloJSONC(set).value(), HasSubstr("{\n  \"mcp\": {\n    \"fs\": {"));
  // Read back, Kilo's form of a server that names its kind is the server that was written up to
  // Kilo's defaults: a local server's kind ("stdio", Kilo's "local") and "enabled" are Kilo's
  // defaults and not kept; a remote server's kind is. (The Kilo adapter keeps the store's
  // spelling of a server read back in Kilo's form, so neither is an edit.)
  Canonical typed = Set(
      R"({"fs":{"command":"npx","args":["-y"],"type":"stdio"},"web":{"type":"http","url":"https://x"}})");
  Canonical untyped =
      Set(R"({"fs":{"command":"npx","args":["-y"]},"web":{"type":"http","url":"https://x"}})");
  // Compared with the untyped set because "stdio" is lost on the way: it becomes Kilo's "local",
  // which the reader drops beside a command.
  EXPECT_EQ(FromKiloJSONC(ToKiloJSONC(typed).value()).value(), untyped);
  EXPECT_EQ(FromKiloJSONC(R"({"mcp":{"off":{"command":["x"],"enabled":false}}})")
                .value()
                .Servers.at("off")
                .Other.at("enabled"),
            base::JsonValue::Bool(false));

  // A Codex-shaped server keeps its own "enabled"; a command that is not text becomes "".
  // A server known only by its address (Hermes' form) is Kilo's "remote" kind.
  Canonical codex = Set(
      R"({"c":{"command":"run","args":["a"],"enabled":false},"n":{"command":5},"u":{"url":"https://y"}})");
  // The server's own false wins over the default true. The number 5 gives [""], so "n" still
  // counts as a local server with a command.
  EXPECT_EQ(S(J(ToKiloJSONC(codex).value())), S(J(R"({"mcp":{
    "c":{"command":["run","a"],"enabled":false,"type":"local"},
    "n":{"command":[""],"enabled":true,"type":"local"},
    "u":{"type":"remote","url":"https://y"}}})")));

  // Empty text is a parse error for this reader; the TOML and YAML readers take it as an empty
  // set.
  EXPECT_THAT(FromKiloJSONC("").error().Message(), HasSubstr("mcp: parse kilo.jsonc: "));
  EXPECT_EQ(FromKiloJSONC(R"({"mcp":[]})").error().Message(),
            "mcp: kilo 'mcp' field is not an object");
}

TEST(JsoncTest, CommentsAndTrailingCommas) {
  // Both functions work on text alone and do not parse, so the inputs may be fragments that are
  // not JSON.
  struct Case {
    std::function<std::string(std::string_view)> Fn;
    std::string In, Want;
  };
  // The scanners must know when they are inside a string: "//" in a URL, an escaped quote before
  // "//" and ",]" within quotes are all left alone. A line comment takes the \r but leaves the \n,
  // so "a // c\r\nb" becomes "a \nb". A block comment with no end runs to the end of the text. A
  // comma goes only if a closing bracket follows, with blanks between them kept: "[1, ]" becomes
  // "[1 ]", and "1,  " is unchanged.
  const Case cases[] = {
      {StripComments, R"({"u":"http://x"} // c)", R"({"u":"http://x"} )"},
      {StripComments, R"({"q":"a\"//b"})", R"({"q":"a\"//b"})"},
      {StripComments, "a/* x\ny */b", "ab"},
      {StripComments, "a // c\r\nb", "a \nb"},
      {StripComments, "a /* open", "a "},
      {StripComments, "a/", "a/"},
      {StripTrailingCommas, R"({"a":1,})", R"({"a":1})"},
      {StripTrailingCommas, "[1, ]", "[1 ]"},
      {StripTrailingCommas, R"(["x,]",])", R"(["x,]"])"},
      {StripTrailingCommas, "1,  ", "1,  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Fn(c.In), c.Want);
  }
}

TEST(OpenClawShapeTest, ReadWriteAndMerge) {
  // Holds a comment and trailing commas, neither of which is plain JSON, so both the reader and
  // the merge have to accept them.
  const std::string existing = R"({
    // user settings
    "theme": "dark",
    "mcp": {"timeoutMs": 5000, "servers": {"old": {"command": "gone",},},},
  })";
  Canonical old = FromOpenClawJSON(existing).value();
  EXPECT_EQ(old.Servers.count("old"), 1u);
  Canonical set = Set(R"({"new":{"command":"n","env":{"K":"v"}}})");
  const std::string merged = MergeIntoOpenClawJSON(existing, set).value();
  // The server list is replaced as a whole, so "old" is gone and not joined with "new". Other
  // members such as "timeoutMs" and "theme" keep their values, but the file is written anew: keys
  // are sorted and the comment does not survive.
  EXPECT_EQ(merged, R"({
  "mcp": {
    "servers": {
      "new": {
        "command": "n",
        "env": {
          "K": "v"
        }
      }
    },
    "timeoutMs": 5000
  },
  "theme": "dark"
})");
  // For the merge, empty existing text means a new file and gives the plain export. The reader
  // treats the same text as a parse error, as the table below shows.
  EXPECT_EQ(MergeIntoOpenClawJSON("", set).value(), ToOpenClawJSON(set).value());
  EXPECT_EQ(S(J(ToOpenClawJSON(Canonical{}).value())), R"({"mcp":{"servers":{}}})");
  EXPECT_TRUE(FromOpenClawJSON(R"({"mcp":{}})").value().Servers.empty());

  // The call is held in a function so that it runs inside the loop, under the trace that names its
  // case.
  struct Bad {
    std::function<base::Error()> Run;
    std::string Text;
  };
  // The merge has its own messages with "existing" in them, which tell a fault in the user's file
  // apart from a fault met on reading.
  const Bad bad[] = {
      {[] { return FromOpenClawJSON("").error(); }, "mcp: parse openclaw.json: "},
      {[] { return FromOpenClawJSON(R"({"mcp":1})").error(); },
       "mcp: openclaw.json `mcp` field is not an object"},
      {[] { return FromOpenClawJSON(R"({"mcp":{"servers":[]}})").error(); },
       "mcp: openclaw.json `mcp.servers` is not an object"},
      {[&] { return MergeIntoOpenClawJSON("{", set).error(); },
       "mcp: parse existing openclaw.json for merge: "},
      {[&] { return MergeIntoOpenClawJSON(R"({"mcp":"x"})", set).error(); },
       "mcp: existing openclaw.json `mcp` is not an object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Text);
    EXPECT_THAT(b.Run().Message(), HasSubstr(b.Text));
  }
}

// What Python's own readers make of a file, as sorted JSON.
std::string PythonRead(const std::string& module_expr, const std::string& data) {
  TempDir dir;
  WriteFileOrDie(dir.Join("in"), data);
  std::string out;
  // The program sits between single quotes in a shell command, so module_expr must not contain a
  // single quote; double quotes are fine. The expression finds the data file as sys.argv[1]. Both
  // tomllib and yaml are imported on every call, whichever one the caller uses.
  int rc = RunCommand("/usr/bin/python3 -c 'import json,sys,tomllib,yaml; d=" + module_expr +
                          "; print(json.dumps(d, sort_keys=True))' '" + dir.Join("in") + "'",
                      &out);
  // Shows the data that Python refused. The text returned ends with the newline from print, which
  // matters to callers that compare it directly.
  EXPECT_EQ(rc, 0) << data;
  return out;
}

// A set with every kind of value: texts that look like other types, integers, floats, nested
// lists and objects, non-text environment members.
constexpr const char* kRichServers = R"({
  "fs": {"command": "npx", "args": ["-y", "@mcp/fs", 3, 2.5, true],
         "env": {"TOKEN": "${secret:fs.TOKEN}", "PORT": 8080, "RATIO": 1.0},
         "timeout": 30, "scale": 1e3, "neg": -0.25, "multi": "l1\n  l2\t\"q\" \\ '",
         "texts": ["yes", "no", "on", "0x10", "017", "~", "", "null", "1.5", "1:30", "true"],
         "nested": {"deep": [{"k": "v"}], "flag": false}},
  "my.server": {"url": "https://example.invalid/mcp", "type": "http"}
})";

// What a foreign reader should find after kRichServers is written: the same servers under
// "mcp_servers", with PORT and RATIO in the one "env". 1e3 is spelled 1000.0 because it comes back
// as a float. A change to either constant needs the same change in the other.
constexpr const char* kRichNative = R"({"mcp_servers": {
  "fs": {"command": "npx", "args": ["-y", "@mcp/fs", 3, 2.5, true],
         "env": {"TOKEN": "${secret:fs.TOKEN}", "PORT": 8080, "RATIO": 1.0},
         "timeout": 30, "scale": 1000.0, "neg": -0.25, "multi": "l1\n  l2\t\"q\" \\ '",
         "texts": ["yes", "no", "on", "0x10", "017", "~", "", "null", "1.5", "1:30", "true"],
         "nested": {"deep": [{"k": "v"}], "flag": false}},
  "my.server": {"url": "https://example.invalid/mcp", "type": "http"}}})";

TEST(InteropTest, CodexTomlParsesWithTomllibAndKeepsNumberTypes) {
  Canonical set = Set(kRichServers);
  const std::string toml = ToMCPTOML(set).value();
  // tomllib wants a file opened in binary mode, hence "rb". The escaped double quotes keep the
  // shell's single quotes intact.
  EXPECT_EQ(S(J(PythonRead("tomllib.load(open(sys.argv[1],\"rb\"))", toml))), S(J(kRichNative)));
  // Read back: integers stay integers, floats floats.
  EXPECT_EQ(
      FromMCPTOML(toml).value(),
      FromMCPJSON(R"({"mcpServers":)" + S(*J(kRichNative).Find("mcp_servers")) + "}").value());
  // A float with no fraction must keep its ".0", or the next write would turn it into a TOML
  // integer. The value of "big" is the largest signed 64-bit integer, which has to parse.
  EXPECT_EQ(S(FromMCPTOML("[mcp_servers.a]\nn = 3\nf = 3.0\nbig = 9223372036854775807\n")
                  .value()
                  .Servers["a"]
                  .Other.at("f")),
            "3.0");

  // This integer does not fit in 64 bits, so the writer fails with its digits in the message and
  // does not round it or turn it into a float.
  auto too_big = ToMCPTOML(Set(R"({"a":{"n":123456789012345678901234567890}})"));
  ASSERT_FALSE(too_big);
  EXPECT_THAT(too_big.error().Message(), HasSubstr("mcp: emit codex TOML: integer 123456789"));
  // An empty set still writes the "mcp_servers" table, so a reader finds an empty table and not a
  // missing key.
  EXPECT_EQ(S(J(PythonRead("tomllib.load(open(sys.argv[1],\"rb\"))", ToMCPTOML({}).value()))),
            R"({"mcp_servers":{}})");
}

TEST(InteropTest, HermesYamlParsesWithPyYamlAndKeepsTypes) {
  Canonical set = Set(kRichServers);
  const std::string yaml = ToHermesYAML(set).value();
  // PyYAML would read bare yes, on, 0x10, 017, ~ or 1:30 as a boolean, a number or null. The
  // comparison holds only if the writer quotes such texts.
  EXPECT_EQ(S(J(PythonRead("yaml.safe_load(open(sys.argv[1]))", yaml))), S(J(kRichNative)));
  EXPECT_EQ(
      FromHermesYAML(yaml).value(),
      FromMCPJSON(R"({"mcpServers":)" + S(*J(kRichNative).Find("mcp_servers")) + "}").value());
  // Big integers keep every digit both ways.
  Canonical big = Set(R"({"a":{"n":123456789012345678901234567890}})");
  const std::string big_yaml = ToHermesYAML(big).value();
  // Compared as raw text, digit for digit, without passing through the JSON helpers. The final
  // newline is print's.
  EXPECT_EQ(PythonRead("yaml.safe_load(open(sys.argv[1]))", big_yaml),
            "{\"mcp_servers\": {\"a\": {\"n\": 123456789012345678901234567890}}}\n");
  EXPECT_EQ(FromHermesYAML(big_yaml).value(), big);
  EXPECT_EQ(S(J(PythonRead("yaml.safe_load(open(sys.argv[1]))", ToHermesYAML({}).value()))),
            R"({"mcp_servers":{}})");

  // Plain scalars as the agent reads them.
  Canonical native = FromHermesYAML(
                         "model: x\nmcp_servers:\n  s:\n    enabled: yes\n    n: 0x1F\n    o: 017\n"
                         "    q: 'yes'\n    z: ~\n    f: 1_000.5\n  bare: text\n")
                         .value();
  // By the older YAML rules, yes is true, 0x1F is 31, a leading zero means octal (017 is 1*8+7 =
  // 15) and 1_000.5 is 1000.5. Quotes keep 'yes' a text. "bare" is not a mapping and is skipped
  // like a non-object in the JSON shapes.
  EXPECT_EQ(
      S(J(Encode(native).value())),
      R"({"servers":{"s":{"other":{"enabled":true,"f":1000.5,"n":31,"o":15,"q":"yes","z":null}}}})");
}

// Keys whose written form passes 1024 characters (the most a YAML reader takes for a key written
// in place) are written as explicit keys: both readers take the file, in every position.
TEST(InteropTest, HermesYamlLongKeysReadBack) {
  struct Case {
    const char* Name;
    std::string Key;
  };
  // The first two cases sit on either side of the limit: 1022 letters and two quotes make 1024,
  // 1023 letters make 1025. The 300 control characters pass it only once escaped, at four or more
  // characters each. The last key has 700 + 200 = 900 characters but 700 + 400 = 1100 bytes, so
  // counting bytes and counting characters give different answers.
  const Case cases[] = {
      {"written form of exactly 1024", std::string(1022, 'k')},
      {"written form of 1025", std::string(1023, 'k')},
      {"long", std::string(5000, 'k')},
      {"short but long once escaped", std::string(300, '\x01')},
      {"multi-byte characters",
       [] {
         std::string k(700, 'x');
         for (int i = 0; i < 200; ++i) k += "\xc3\xa9";
         return k;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Canonical set;
    // The same key is used in four positions: server name, variable name, member of the server and
    // member of a nested object. Each has a different indentation and context in the YAML.
    Server& server = set.Servers[c.Key];
    server.Env[c.Key] = "v";
    server.Other["args"] = base::JsonValue::Array();
    base::JsonValue nested = base::JsonValue::Object();
    nested.Add(c.Key, base::JsonValue::String("x"));
    server.Other[c.Key] = std::move(nested);

    const std::string yaml = ToHermesYAML(set).value();
    auto back = FromHermesYAML(yaml);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, set);
    // The expected side is built from the tree helpers and not from the YAML, so a mistake shared
    // by the YAML writer and reader would still show up against Python's result.
    EXPECT_EQ(S(J(PythonRead("yaml.safe_load(open(sys.argv[1]))", yaml))),
              S(J(S(Wrap("mcp_servers", ServersObject(set, MergeEnv))))));
  }
}

// Keys that are not valid UTF-8 read back with U+FFFD in place of the bad bytes; they are written
// in the order of what reads back, so the file the first write gives is the one every later
// write of the same set gives.
TEST(InteropTest, HermesYamlInvalidUtf8KeysSettleAtTheFirstWrite) {
  Canonical set;
  // The order is what is at stake. As raw bytes, 0x80 sorts before 0xC3, but it reads back as
  // U+FFFD, whose bytes begin with 0xEF and sort after it. Writing in raw order would therefore
  // give a different file the second time.
  for (const char* name : {"\x80", "\xc3\xa9", "a"}) {
    Server& server = set.Servers[name];
    server.Env["\x80"] = "1";
    server.Env["\xc3\xa9"] = "2";
    server.Other["\xff"] = base::JsonValue::String("3");
    server.Other["\xc3\xa9"] = base::JsonValue::String("4");
  }
  const std::string once = ToHermesYAML(set).value();
  const Canonical back = FromHermesYAML(once).value();
  // Only one of the three names is invalid, so no two of them become the same name after
  // replacement and no server is lost.
  EXPECT_EQ(back.Servers.size(), 3u);
  EXPECT_EQ(ToHermesYAML(back).value(), once);
}

TEST(BadInputTest, MalformedFilesFailWithTheirShape) {
  struct Case {
    std::function<base::Error()> Run;
    std::string Text;
  };
  // The start of each message names the shape or file, and FromMCPServersJSON takes that name from
  // its caller. Some inputs are well formed but still refused: NaN is legal in TOML and YAML but
  // has no JSON form, "[[mcp_servers]]" is an array of tables, and the YAML key 1 is a number and
  // not text.
  const Case cases[] = {
      {[] { return FromMCPJSON("{\"mcpServers\": {\"a\": }").error(); }, "mcp: parse .mcp.json: "},
      {[] { return FromMCPJSON("[]").error(); }, "mcp: parse .mcp.json: "},
      {[] { return FromMCPServersJSON("{\"mcpServers\": ", ".claude.json").error(); },
       "mcp: parse .claude.json: "},
      {[] { return FromKiloJSONC("{ /* x */ \"mcp\": ").error(); }, "mcp: parse kilo.jsonc: "},
      {[] { return FromMCPTOML("[mcp_servers\nx = ").error(); }, "mcp: parse codex TOML: "},
      {[] { return FromMCPTOML("[[mcp_servers]]\nx = 1\n").error(); },
       "mcp: mcp_servers is not a table"},
      {[] { return FromMCPTOML("[mcp_servers.a]\nx = nan\n").error(); },
       "mcp: parse codex TOML: json: unsupported value: NaN"},
      {[] { return FromHermesYAML("mcp_servers: [a, b\n").error(); }, "mcp: parse hermes YAML: "},
      {[] { return FromHermesYAML("- a\n- b\n").error(); }, "mcp: parse hermes YAML: "},
      {[] { return FromHermesYAML("mcp_servers: [1]\n").error(); },
       "mcp: hermes mcp_servers is not a mapping"},
      {[] { return FromHermesYAML("mcp_servers:\n  1: {a: b}\n").error(); },
       "mcp: hermes mcp_servers is not a mapping"},
      {[] { return FromHermesYAML("mcp_servers:\n  a: {x: .nan}\n").error(); },
       "mcp: parse hermes YAML: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_THAT(c.Run().Message(), HasSubstr(c.Text));
  }
  // Empty text is a valid, empty document in TOML and YAML, so these give no servers, unlike the
  // JSON readers above.
  EXPECT_TRUE(FromMCPTOML("").value().Servers.empty());
  EXPECT_TRUE(FromHermesYAML("").value().Servers.empty());

  // Nesting past the JSON reader's depth bound is settings that do not parse (so the agent file
  // is reported as refused), not a crash or an empty set.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The nesting sits inside a server's place, so the text is balanced and only its depth is wrong.
  const std::function<base::Error()> too_deep[] = {
      [&] { return FromMCPJSON("{\"mcpServers\":{\"x\":" + deep + "}}").error(); },
      [&] { return FromKiloJSONC("{\"mcp\":{\"x\":" + deep + "}}").error(); },
      [&] { return FromOpenClawJSON("{\"mcp\":{\"servers\":{\"x\":" + deep + "}}}").error(); },
  };
  for (const auto& run : too_deep) {
    const base::Error err = run();
    // Callers can test for ErrUnparsable by kind, so the check goes beyond the message text.
    EXPECT_TRUE(base::Is(err, ErrUnparsable)) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("exceeded max depth"));
  }

  // Every cut of a valid document gives a set or an error, never an escaping exception.
  Canonical rich = Set(kRichServers);
  const std::string docs[] = {ToMCPTOML(rich).value(), ToHermesYAML(rich).value(),
                              ToKiloJSONC(rich).value(), ToOpenClawJSON(rich).value()};
  // Runs from the empty text up to and including the whole document. Results are dropped because
  // either outcome is accepted; the loop passes by finishing.
  for (size_t n = 0; n <= docs[0].size(); ++n) (void)FromMCPTOML(docs[0].substr(0, n));
  for (size_t n = 0; n <= docs[1].size(); ++n) (void)FromHermesYAML(docs[1].substr(0, n));
  for (size_t n = 0; n <= docs[2].size(); ++n) (void)FromKiloJSONC(docs[2].substr(0, n));
  // The cut text also serves as the existing file of a merge, which parses it on a path of its
  // own.
  for (size_t n = 0; n <= docs[3].size(); ++n) {
    (void)FromOpenClawJSON(docs[3].substr(0, n));
    (void)MergeIntoOpenClawJSON(docs[3].substr(0, n), rich);
  }
  // An alias bomb is bounded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line holds ten aliases of the line before. "a" has 10 items, "b" 100, and after seven
  // such lines "h" stands for 10^8, all from less than a kilobyte of text.
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c,
                        c, fmt::arg("p", std::string(1, c - 1)));
  }
  // The last alias is placed inside a server, so the expansion is part of what the reader has to
  // return.
  bomb += "mcp_servers:\n  s: {v: *h}\n";
  EXPECT_THAT(FromHermesYAML(bomb).error().Message(), HasSubstr("document expands too far"));
}

TEST(InteropTest, RealShapedCodexConfigYieldsOnlyItsServers) {
  const std::string config = R"(model = "gpt-5"
approval_policy = "on-request"

[projects."/home/u/src/app"]
trust_level = "trusted"

[mcp_servers.docs]
command = "docs-mcp"
args = ["--port", "7000"]
startup_timeout_sec = 20
tool_timeout_sec = 60.5

[mcp_servers.docs.env]
API_KEY = "sk-live"
RETRIES = 3

[profiles.fast]
model = "gpt-5-mini"
)";
  Canonical set = FromMCPTOML(config).value();
  ASSERT_EQ(set.Servers.size(), 1u);
  // The model, project and profile tables leave no trace in the set. RETRIES is a number and moves
  // to the reserved member, 20 stays an integer and 60.5 a float. The key is in the clear because
  // Encode hides nothing by itself: ExtractSecrets has to run first.
  EXPECT_EQ(
      S(J(Encode(set).value())),
      R"({"servers":{"docs":{"env":{"API_KEY":"sk-live"},"other":{"__torvelin_env_nonstring":)"
      R"({"RETRIES":3},"args":["--port","7000"],"command":"docs-mcp","startup_timeout_sec":20,)"
      R"("tool_timeout_sec":60.5}}}})");
}

}  // namespace
}  // namespace torvelin::mcp

namespace torvelin::mcp {
namespace {

TEST(ClaudeUserFileTest, OnlyMcpServersChanges) {
  // As Claude Code writes its user file: two-space indentation, raw UTF-8 and "<", members in
  // their own order, project entries with their own "mcpServers".
  const std::string before = R"({
  "numStartups": 184,
  "installMethod": "native",
  "autoUpdates": false,
  "tipsHistory": {
    "new-user-warmup": 7,
    "ide-hotkey": 12
  },
  "userID": "9f1c0e6b5a4d3c2b1a09f8e7d6c5b4a39f1c0e6b5a4d3c2b1a09f8e7d6c5b4a3",
  "firstStartTime": "2026-01-05T09:12:44.123Z",
  "mcpServers": {
    "old": {
      "command": "old-mcp"
    }
  },
  "projects": {
    "/home/u/src/café <app>": {
      "allowedTools": [],
      "history": [
        {
          "display": "fix the build & tests",
          "pastedContents": {}
        }
      ],
      "mcpServers": {
        "local": {
          "command": "stay"
        }
      },
      "lastCost": 0.4375,
      "lastTotalInputTokens": 12345678901234567890,
      "hasTrustDialogAccepted": true
    }
  },
  "cachedChangelog": "# Changelog\n\n- line\u2028"
})";
  // The indentation and the closing comma are part of the search text, so it matches the top-level
  // block and not the deeper "mcpServers" of the project entry.
  const std::string servers_before = R"("mcpServers": {
    "old": {
      "command": "old-mcp"
    }
  },)";
  const std::string servers_after = R"("mcpServers": {
    "gh": {
      "command": "gh-mcp",
      "env": {
        "TOKEN": "ghp_1"
      }
    }
  },)";
  Canonical set = Set(R"({"gh":{"command":"gh-mcp","env":{"TOKEN":"ghp_1"}}})");
  std::string want = before;
  want.replace(want.find(servers_before), servers_before.size(), servers_after);
  EXPECT_EQ(MergeIntoClaudeJSON(before, set).value(), want);
  // A final newline is kept if the file had one, and not added if it had none.
  EXPECT_EQ(MergeIntoClaudeJSON(before + "\n", set).value(), want + "\n");

  // With no existing text the merge starts a new object. A compact file comes out indented by two
  // spaces, and a missing "mcpServers" is added after the members already there.
  EXPECT_EQ(MergeIntoClaudeJSON("", Canonical{}).value(), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(MergeIntoClaudeJSON("{\"a\":1}", Canonical{}).value(),
            "{\n  \"a\": 1,\n  \"mcpServers\": {}\n}");
  EXPECT_THAT(MergeIntoClaudeJSON("{\"a\":", set).error().Message(),
              HasSubstr("mcp: parse .claude.json: "));
}

}  // namespace
}  // namespace torvelin::mcp

namespace torvelin::mcp {
namespace {

// The Hermes merge replaces only the "mcp_servers" block: every other key, its comments and the
// file's line ends stay; texts it cannot edit in place are written anew with every setting kept.
TEST(MergeTest, HermesYamlKeepsOtherSettings) {
  const Canonical set = Set(R"({"files":{"command":"npx","env":{"TOKEN":"t"}}})");
  // CommentsKept is false where the file has to be written anew, which loses comments and layout
  // but must still keep the settings.
  struct Case {
    const char* Name;
    std::string Existing;
    bool CommentsKept;
  };
  // In the anchor case, "more" refers to &o inside the old block, so cutting that block out would
  // leave an alias with no target. The flow document has no block of lines to replace.
  // "mcp_servers:" with nothing after it is null and counts as a block that can be filled.
  const Case cases[] = {
      {"block in the middle",
       "# top\nmodel:\n  default: x  # inline\nmcp_servers:\n  old:\n    command: o\n"
       "\n# next\ntoolsets: [web]\n",
       true},
      {"no block", "# top\nmodel: x\n", true},
      {"crlf", "# top\r\nmodel: x\r\nmcp_servers:\r\n  old: {command: o}\r\n", true},
      {"flow document", "{model: x, mcp_servers: {old: {command: o}}}\n", false},
      {"anchor used after the block", "mcp_servers:\n  old: &o {command: o}\nmore: *o\n", false},
      {"empty servers", "model: x\nmcp_servers:\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto merged = MergeIntoHermesYAML(c.Existing, set);
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    // Equality with the whole set also shows that the old server is gone.
    EXPECT_EQ(FromHermesYAML(*merged).value(), set);
    // A Python expression that drops "mcp_servers" from the loaded file, so the other settings can
    // be compared before and after. An empty document loads as None, which the "if d" turns into
    // {}.
    const std::string others =
        R"(({k: v for k, v in d.items() if k != "mcp_servers"} if d else {}))";
    EXPECT_EQ(PythonRead("yaml.safe_load(open(sys.argv[1]))", *merged).empty(), false);
    EXPECT_EQ(
        PythonRead("(lambda d: " + std::string(others) + ")(yaml.safe_load(open(sys.argv[1])))",
                   *merged),
        PythonRead("(lambda d: " + std::string(others) + ")(yaml.safe_load(open(sys.argv[1])))",
                   c.Existing));
    // Line ends are checked both ways: a CRLF file must still have CRLF, and an LF file must not
    // gain any.
    if (c.CommentsKept && c.Existing.starts_with("# top")) {
      EXPECT_THAT(*merged, HasSubstr("# top")) << *merged;
      EXPECT_EQ(merged->find("\r\n") != std::string::npos,
                c.Existing.find("\r\n") != std::string::npos);
    }
  }
  EXPECT_THAT(MergeIntoHermesYAML("# top\nmodel:\n  default: x  # inline\nmcp_servers:\n  old: 1\n"
                                  "\n# next\ntoolsets: [web]\n",
                                  set)
                  .value(),
              HasSubstr("# inline\n"));
  // A file that cannot be understood is an error, not a reason to start afresh, since that would
  // throw away the user's other settings.
  for (const char* bad : {"model: [unclosed\n", "- a list\n- not a mapping\n"}) {
    SCOPED_TRACE(bad);
    auto merged = MergeIntoHermesYAML(bad, set);
    ASSERT_FALSE(merged.has_value());
    EXPECT_THAT(merged.error().Message(), HasSubstr("mcp: parse existing hermes YAML for merge"));
  }
}

// The Kilo merge edits the text of "mcp" alone: comments, order and the other members keep
// their bytes; a document it cannot edit in place is written anew from its tree.
TEST(MergeTest, KiloJsoncKeepsOtherMembers) {
  const Canonical set = Set(R"({"files":{"command":"npx","args":["-y"],"env":{"TOKEN":"t"}}})");
  struct Case {
    const char* Name;
    std::string Existing;
    bool CommentsKept;
  };
  // With "mcp" present twice there is no single place to edit, so that document is written anew.
  // The "mcp first" case has comments on both sides of the member, and the empty object has no
  // member to put the new one beside.
  const Case cases[] = {
      {"mcp first",
       "{\n  // my settings\n  \"mcp\": {\"old\": {\"type\": \"local\", \"command\": [\"o\"]}},\n"
       "  /* theme */ \"theme\": \"dark\",\n  \"model\": \"x\"\n}\n",
       true},
      {"no mcp", "{\n  // keep\n  \"model\": \"x\"\n}\n", true},
      {"empty object", "{}", true},
      {"duplicated mcp", "{\"mcp\": {}, \"model\": \"x\", \"mcp\": {}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto merged = MergeIntoKiloJSONC(c.Existing, set);
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    // The expected side goes through Kilo's form too, so the defaults that the writer adds and the
    // reader drops are treated alike on both sides.
    EXPECT_EQ(FromKiloJSONC(*merged).value(), FromKiloJSONC(ToKiloJSONC(set).value()).value());
    // ParseJson takes plain JSON, so comments are removed first. None of these inputs has a
    // trailing comma, so that step is enough.
    base::JsonValue before = J(StripComments(c.Existing));
    base::JsonValue after = J(StripComments(*merged));
    for (const auto& m : before.Members()) {
      // "mcp" is the one member allowed to differ; every other member must still exist with an
      // equal value.
      if (m.Key == "mcp") continue;
      ASSERT_NE(after.Find(m.Key), nullptr) << m.Key;
      EXPECT_EQ(S(*after.Find(m.Key)), S(m.Value)) << m.Key;
    }
    // Takes the first eight characters from "//", for example "// my se", as a sign that the
    // comment survived.
    if (c.CommentsKept && c.Existing.find("//") != std::string::npos) {
      EXPECT_THAT(*merged, HasSubstr(c.Existing.substr(c.Existing.find("//"), 8))) << *merged;
    }
  }
  // Pins the bytes around the edit: the comment just before "mcp" and the spacing after its value
  // stay as they were.
  EXPECT_THAT(MergeIntoKiloJSONC("{\"a\": 1, /* theme */ \"mcp\": {}, \"b\": 2}", set).value(),
              ::testing::AllOf(HasSubstr("{\"a\": 1, /* theme */ \"mcp\": "),
                               ::testing::EndsWith(", \"b\": 2}")));
  struct Bad {
    const char* Text;
    const char* Want;
  };
  // "[1]" is valid JSON but not an object, and is reported as a parse failure. Only an object
  // whose "mcp" has the wrong type gets the more exact message.
  for (const Bad& b : {Bad{"{\"mcp\": [", "mcp: parse existing kilo.jsonc for merge"},
                       Bad{"[1]", "mcp: parse existing kilo.jsonc for merge"},
                       Bad{"{\"mcp\": []}", "mcp: existing kilo.jsonc 'mcp' is not an object"}}) {
    SCOPED_TRACE(b.Text);
    auto merged = MergeIntoKiloJSONC(b.Text, set);
    ASSERT_FALSE(merged.has_value());
    EXPECT_THAT(merged.error().Message(), HasSubstr(b.Want));
  }
}

}  // namespace
}  // namespace torvelin::mcp
