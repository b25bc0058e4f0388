// Writes a small seed corpus for every fuzz target, made by the project's own writers, into
// <folder>/<target>/. Not a fuzzer itself.
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipc/ipc_framing.h"
#include "ipc/ipc_value_storage.h"
#include "package_writer/archive_writer.h"
#include "package_writer/named_stream_writer.h"
#include "package_writer/package_writer.h"
#include "package_writer/resource_archive_writer.h"
#include "php/fastcgi_record.h"
#include "platform/engine/web_extension/page_message_format.h"
#include "platform/os/system/process_info.h"
#include "platform/virt/shared_folder_record.h"
#include "platform/xml/binary_xml.h"
#include "platform/xml/text_xml.h"
#include "publication/zlib_stream.h"
#include "support/platform/ui/form_stream_writer.h"
#include "support/platform/ui/image_list_writer.h"
#include "unit_writer/unit_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

// Each seed goes to <folder>/<target>/seed-N, with N counting from 0 in list order; a rerun
// truncates files with the same numbers but leaves higher-numbered ones from a longer earlier
// list.
void Put(const fs::path& folder, const std::string& target, const std::vector<std::string>& seeds) {
  fs::create_directories(folder / target);
  int n = 0;
  for (const std::string& seed : seeds) {
    std::ofstream out(folder / target / ("seed-" + std::to_string(n++)), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
}

// One document with many XML constructs: a declaration, a DOCTYPE whose internal entity is used as
// &e;, attributes in both quote styles, nested elements, CDATA, a comment and a processing
// instruction.
const char* const kXml =
    "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'E'>]><zvpub Info='x'><PermVar><A>1</A><B k=\"v\">&e;</B>"
    "</PermVar><![CDATA[c]]><!--m--><?p d?></zvpub>";

// Each integer is too large for the next smaller form: 300 exceeds 8 bits, 70000 exceeds 16 bits
// and 2^40 exceeds 32 bits; Caption holds one non-ASCII byte, while Utf8 holds two-byte sequences.
std::string FormStreams() {
  const uint8_t one_point_five[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F};
  ui::testing::FormStreamWriter w;
  w.Begin("TscForm", "Form1")
      .Int8("Left", -5)
      .Int16("Top", 300)
      .Int32("Width", 70000)
      .Int64("Big", int64_t{1} << 40)
      .Extended("Ext", one_point_five)
      .Single("Single", 0.25f)
      .Double("Double", -2.5)
      .Currency("Money", 123456)
      .String("Caption", "Caf\xE9")
      .LString("Long", std::string(40, 'x'))
      .Utf8("Utf8", "\xC3\xA9t\xC3\xA9")
      .WString("Wide", u"\u00e9")
      .Ident("Color", "clRed")
      .Bool("Visible", false)
      .Nil("PopupMenu")
      .Binary("Bitmap", std::string("\x00\x01\x02", 3))
      .Set("Anchors", {"akLeft", "akTop"})
      .IntList("Numbers", {1, 2, 3})
      .BeginCollection("Tabs")
      .BeginItem()
      .String("Caption", "First")
      .EndItem()
      .BeginItem(7)
      .Ident("Page", "Page2")
      .EndItem()
      .EndCollection()
      .EndProperties();
  // Button1 opens after the form's EndProperties and closes before the form's own EndComponent on
  // the next line, so it nests inside Form1.
  w.ChildPos(1).BeginChild("TscButton", "Button1").String("Caption", "OK").EndProperties().EndComponent();
  w.EndComponent();
  return w.bytes();
}

// A FastCGI reply for request id 1: the output on stdout, a warning on stderr, an empty stdout
// record that ends that stream, and an end-request record with an eight-byte zero body.
std::string FastCgiReply(std::string_view output) {
  std::string reply;
  fastcgi::AppendRecord(reply, fastcgi::kStdout, 1, output);
  fastcgi::AppendRecord(reply, fastcgi::kStderr, 1, "PHP Warning: x");
  fastcgi::AppendRecord(reply, fastcgi::kStdout, 1, "");
  fastcgi::AppendRecord(reply, fastcgi::kEndRequest, 1, std::string(8, '\0'));
  return reply;
}

// The record a run leaves in a data folder holding a file of its package and one of its run,
// as a crash leaves it.
std::string SharedFolderRecordText(const fs::path& scratch) {
  // The folder is emptied first, so files from an earlier run cannot enter the record.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  virt::SharedFolderRecord record(scratch, os::CurrentProcessIdentity(), "package");
  record.Join();
  // A file is recorded only if its identity can be read after writing, and RecordWritten comes
  // before RecordFinished; the second file gets an empty key.
  const auto write = [&record](const fs::path& path, const std::string& key) {
    std::ofstream(path) << "<?php echo 1;";
    const auto identity = virt::RegularFileIdentity(path);
    if (!identity) return;
    record.RecordWritten(path, *identity);
    record.RecordFinished(path, *identity, key);
  };
  write(scratch / "a.php", "a.php");
  // sub is recorded before it exists on disk, then created, and then b.php is written into it.
  record.RecordFolder(scratch / "sub");
  fs::create_directories(scratch / "sub");
  write(scratch / "sub" / "b.php", "");
  // The record is read without calling Leave, and then the whole scratch folder is removed so that
  // only the text remains.
  std::ifstream in(record.record_path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(scratch);
  return text;
}

// A page message's parameters as the web process serialises them, behind the fuzzer's first
// byte (0: the message's own type).
std::string PageMessageBytes(uint64_t id, const char* frame, const std::vector<GVariant*>& items) {
  // The builder and g_variant_builder_add take the floating items, so the caller's g_variant_new_*
  // values need no unref.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
  for (GVariant* item : items) g_variant_builder_add(&list, "v", item);
  GVariant* message = g_variant_ref_sink(g_variant_new(engine::kPageMessageVariantType, id, frame, &list));
  std::string bytes(1, '\0');
  // The bytes are copied before the unref, because g_variant_get_data points into the message's
  // own storage.
  bytes.append(static_cast<const char*>(g_variant_get_data(message)), g_variant_get_size(message));
  g_variant_unref(message);
  return bytes;
}

// Each image is square, with sides of the given length; image i has every byte set to 40*i, so
// Pictures(5, 4) gives five 64-byte buffers filled with 0, 40, 80, 120 and 160.
std::vector<ui::Image> Pictures(int count, int side) {
  std::vector<ui::Image> images;
  for (int i = 0; i < count; ++i) {
    ui::Image image{side, side,
                    std::vector<uint8_t>(static_cast<size_t>(side * side * 4), static_cast<uint8_t>(40 * i))};
    image.rgba[3] = 0;  // a transparent pixel for the mask
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

int main(int argc, char** argv) {
  // The output folder is the only argument; with any other count the program returns 2 and writes
  // nothing.
  if (argc != 2) return 2;
  const fs::path folder = argv[1];

  // The document is loaded once, so the binary seed is that same document in binary form.
  xml::Document document;
  document.LoadText(kXml);
  Put(folder, "fuzz_binary_xml", {xml::WriteBinaryXml(document)});
  Put(folder, "fuzz_text_xml", {kXml, "<a b='1'><c/>text</a>"});

  Put(folder, "fuzz_resource_archive",
      {tools::WriteResourceArchive("MZ resource data"), tools::WriteResourceArchive("")});

  // The plain archive has three entries, one in a subfolder, with the last Add argument set to 1,
  // 0 and 2; the keyed archive is the same kind of archive after SetKey.
  tools::ArchiveWriter plain;
  plain.Add("index.htm", "<html>page</html>", 1);
  plain.Add("images/Logo.PNG", std::string(300, 'p'), 0);
  plain.Add("lib/x.dll", "MZ\xE8\x01\x02\x03\x04", 2);
  tools::ArchiveWriter keyed;
  keyed.SetKey("archive key", 1, 2);
  keyed.Add("a.php", "<?php echo 1;", 1);
  keyed.Add("b.txt", "stored", 0);
  Put(folder, "fuzz_archive", {plain.Build(), keyed.Build()});

  Put(folder, "fuzz_named_streams",
      {tools::WriteNamedStreamFile({{"first", "one", std::nullopt}, {"Second", "two", std::nullopt}})});
  package_writer::HeaderFields fields;
  fields.archive_key = "key";
  fields.string_key = "strings";
  Put(folder, "fuzz_package_header", {package_writer::BuildHeaderBlock(fields)});

  Put(folder, "fuzz_fastcgi_reply",
      {"\x07" + FastCgiReply("Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nbody"),
       "\x40" + FastCgiReply("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n")});
  // The range seeds are here because the target also gives the text to its range parser: for the
  // 10-byte bytes=0-99, the bound is 10 × 977 = 9770.
  Put(folder, "fuzz_scheme_urls",
      {"tzv://app/index.htm?x=1#top", "http://kestrune.invalid/dir/page.php/more/info?q=%41", "bytes=0-99",
       "bytes=-500"});

  // One encoded request carrying an integer, a text and a boolean, followed by the end marker.
  TStreamStorage storage;
  storage.WriteInteger(u"c", 12);
  storage.WriteText(u"p1", u"img\\*.png");
  storage.WriteBoolean(u"p2", true);
  Put(folder, "fuzz_ipc", {EncodeIpcRequest(u"id", storage.Serialize()) + EncodeIpcEnd(), "index.php\n*.PHP"});

  // The script target reads its bytes both as a unit and as source, so it gets the source, that
  // source compiled into a unit named Main, and a lone procedure.
  const std::string source = "var i: Integer; s: string; begin for i := 1 to 3 do s := s + IntToStr(i); end.";
  Put(folder, "fuzz_script", {source, tools::CompileToUnit("Main", source), "procedure P(a: Integer); begin end;"});
  const std::string form = FormStreams();
  ui::testing::FormStreamWriter list;
  // The second form seed is the form twice, in a list closed by EndList.
  list.Bytes(form).Bytes(form).EndList();
  Put(folder, "fuzz_form_stream", {form, list.bytes()});

  // width and height are the names that the meta fuzzer reads as integers; the seeds mix letter
  // case, the three quoting styles, escaped quotes, a body meta tag and one with no name.
  Put(folder, "fuzz_meta_tags",
      {"<html><head><meta name=\"width\" content=\"640\"><META NAME=height CONTENT='480'>"
       "<meta name=\"caption\" content=\"A \\\"quoted\\\" title\"></head><body><meta name=x content=y></body>",
       "<meta content=\"no name\"><meta name=\"resizable\" content=\"1\" ><title>t</title></HEAD>"});

  // The target stands "@x" for the identity and content of its fixture's file x, "#x" for its identity.
  Put(folder, "fuzz_shared_folder_record",
      {SharedFolderRecordText(folder / "record-scratch"),
       "kestrune-shell-files 7\nwritten @o ../outside.php\nwritten @v link/victim.php\n"
       "written @v sub/up/victim.php other k\nfile #o file-link\nwritten @a a.php other k\n"
       "written @b sub/%2E%2E/../outside.php\ndir link/empty\ndir sub/up/empty\ndir ../elsewhere/empty\n",
       std::string(4, '\0') + "\nwritten @a a.php package k\n"});
  // The first byte: 1, through a tunnel; 2, "@S@" is the right Proxy-Authorization, "@S1@" it
  // without its last byte.
  Put(folder, "fuzz_endpoint_request",
      {std::string("\x02") + "GET http://kestrune.invalid/a.php?x=1 HTTP/1.1\r\nHost: kestrune.invalid\r\n"
                             "Proxy-Authorization: @S@\r\nProxy-Connection: keep-alive\r\nCookie: c=d\r\n\r\n",
       std::string("\x02") + "POST http://example.com:8080/form HTTP/1.1\r\nHost: example.com:8080\r\n"
                             "Proxy-Authorization: @S@\r\nConnection: keep-alive, X-Drop\r\nTE: trailers\r\n"
                             "Content-Length: 5\r\nX-Keep: 1\r\n\r\n",
       std::string("\x02") + "CONNECT kestrune.invalid:443 HTTP/1.1\r\nHost: kestrune.invalid:443\r\n"
                             "Proxy-Authorization: @S@\r\n\r\n",
       std::string("\x02") + "CONNECT [::1]:8443 HTTP/1.1\r\nProxy-Authorization: @S@\r\n\r\n",
       std::string("\x00") + "GET http://kestrune.invalid/ HTTP/1.1\r\nProxy-Authorization: Basic a2VzdHJ1bmU6\r\n\r\n",
       std::string("\x02") + "GET http://kestrune.invalid/ HTTP/1.1\r\nProxy-Authorization: @S1@\r\n\r\n",
       std::string("\x01") + "POST /up.php HTTP/1.1\r\nHost: KESTRUNE.invalid\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string("\x01") + "GET /x HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"});
  // The Range forms include a closed span, a suffix, an open end, and a list with a one-byte span,
  // a reversed span and a zero suffix; the last seed sends one chunk of size 4 for ab=c.
  Put(folder, "fuzz_local_server_request",
      {"GET /index.htm HTTP/1.1\r\nHost: localhost:8080\r\nRange: bytes=2-9\r\n\r\n",
       "GET /dir/page.txt?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nRange: bytes=-5\r\n\r\n",
       "POST /app/run.php/more/info?q=%41 HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Type: text/plain\r\n"
       "X-Fuzz-Header: Status: 404 Not Found|Content-Type: text/plain|Set-Cookie: a=1|\r\nCookie: c=d\r\n\r\nbody",
       "GET /localhost/kestrune.invalid/x.PHP5 HTTP/1.0\r\nHost: LOCALHOST:8080\r\nProxy: evil\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "HEAD /index.htm HTTP/1.1\r\nHost: localhost:8080\r\nRange: bytes=30-\r\n\r\n",
       "GET /dir/page.txt HTTP/1.1\r\nHost: localhost:8080\r\nRange: bytes=0-0,5-2,-0\r\n\r\n",
       "POST /form.php HTTP/1.1\r\nHost: localhost:8080\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab=c\r\n0\r\n\r\n"});

  // The seeds include bare LF line ends, a repeated Content-Length, a leading blank line and the *
  // target; the last two are chunk size lines, where 1a is 26 followed by an extension.
  Put(folder, "fuzz_request_head",
      {"GET /index.htm?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n",
       "POST http://localhost:8080/a%20b.php HTTP/1.0\nContent-Length: 3\nContent-Length: 3\n\n",
       "\r\nPUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX:  spaced \t\r\n\r\n",
       "OPTIONS * HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "1a;name=value\r\n", "0\r\n"});
  // Line ends mix CR LF, LF and a lone CR; the last two seeds are UTF-16 LE and BE, given explicit
  // lengths of 36 and 8 because of their NUL bytes, and split so that a following digit does not
  // join the \0 escape.
  Put(folder, "fuzz_php_ini",
      {"[PHP]\r\nextension_dir=\"%KVRPHPEXEPATH%/ext\"\npost_max_size = 16M ; "
       "comment\rupload_tmp_dir=%KVRPHPTEMPPATH%\n"
       "auto_prepend_file=\"%KVRPHPDATAPATH%/prepend.php\"\n",
       "\xEF\xBB\xBFpost_max_size='2G'\r\nsession.save_path=%KVRPHPSTORAGEPATH%",
       std::string("\xFF\xFEp\0o\0s\0t\0_\0m\0a\0x\0_\0s\0i\0z\0e\0=\0"
                   "0\0\r\0\n\0",
                   36),
       std::string("\xFE\xFF\0x\0=\0"
                   "1",
                   8)});
  // The first and last lists use the default options, and the last one has no images; the middle
  // two pass option triples.
  Put(folder, "fuzz_image_list",
      {ui::testing::ImageListWriter::Write(Pictures(3, 8), 8, 8),
       ui::testing::ImageListWriter::Write(Pictures(5, 4), 4, 4, {2, 24, true}),
       ui::testing::ImageListWriter::Write(Pictures(2, 6), 6, 6, {4, 8, true}),
       ui::testing::ImageListWriter::Write({}, 16, 16)});
  xml::Document state;
  state.LoadText("<zvpub Info='Kestrune - Publication State File'><PermVar><Colour>green</Colour></PermVar></zvpub>");
  // The seeds are a compressed state document in binary XML, the compressed text XML and an empty
  // stream, each of which the target unpacks before loading.
  Put(folder, "fuzz_state_file",
      {CompressStream(xml::WriteBinaryXml(state)), CompressStream(kXml), CompressStream("")});
  // The third seed replaces the leading zero with 1, so the fuzzer reads the same message bytes as
  // a variant of any type.
  Put(folder, "fuzz_page_messages",
      {PageMessageBytes(7, "tzv://app/index.htm",
                        {g_variant_new_string("main.Proc"), g_variant_new_int32(42), g_variant_new_boolean(TRUE)}),
       PageMessageBytes(0, "", {}),
       "\x01" + PageMessageBytes(3, "http://kestrune.invalid/", {g_variant_new_string("x")}).substr(1)});
  return 0;
}
