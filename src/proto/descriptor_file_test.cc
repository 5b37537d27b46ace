// The descriptor bytes handed out for a schema file: complete JSON names,
// one gzip copy per file, and index paths that lead to the named type.
#include "proto/descriptor_file.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;

const pb::FileDescriptor& File(const std::string& name) {
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("no file " + name);
  return *f;
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

void CollectFields(const pb::DescriptorProto& m,
                   std::vector<const pb::FieldDescriptorProto*>* out) {
  for (const auto& f : m.field()) out->push_back(&f);
  for (const auto& n : m.nested_type()) CollectFields(n, out);
}

TEST(SerializedFile, EveryFieldHasItsJsonName) {
  // The embedded descriptor of a C++ build lacks them: the helper must add them.
  pb::FileDescriptorProto embedded;
  File("sentr/public/v1/estate.proto").CopyTo(&embedded);
  ASSERT_FALSE(embedded.message_type(0).field(0).has_json_name());

  for (const char* name : {"sentr/public/v1/estate.proto", "kvo-api-sentrel/kvo_api_sentrel.proto",
                           "sentr/model/cluster_report.proto"}) {
    SCOPED_TRACE(name);
    pb::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(SerializedFile(File(name))));
    EXPECT_EQ(proto.name(), name);
    std::vector<const pb::FieldDescriptorProto*> fields;
    for (const auto& m : proto.message_type()) CollectFields(m, &fields);
    ASSERT_FALSE(fields.empty());
    for (const auto* f : fields) EXPECT_TRUE(f->has_json_name()) << f->name();
  }

  pb::FileDescriptorProto estate;
  ASSERT_TRUE(estate.ParseFromString(SerializedFile(File("sentr/public/v1/estate.proto"))));
  const pb::DescriptorProto* response = nullptr;
  for (const auto& m : estate.message_type()) {
    if (m.name() == "ListEstateResponse") response = &m;
  }
  ASSERT_NE(response, nullptr);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& f : response->field()) names.emplace_back(f.name(), f.json_name());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"data", "data"},
                       {"next_page_index", "nextPageIndex"},
                       {"previous_page_index", "previousPageIndex"},
                       {"total_items", "totalItems"}}));
}

TEST(CompressedFile, DecompressesToTheSerializedFile) {
  for (const char* name :
       {"sentr/public/v1/estate.proto", "sentr/public/v1/gucs.proto", "kvo-tag/kvo_tag.proto"}) {
    SCOPED_TRACE(name);
    const std::string& gz = CompressedFile(File(name));
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(Gunzip(gz), SerializedFile(File(name)));
  }
}

TEST(CompressedFile, EveryCallReturnsTheOneBuffer) {
  const pb::FileDescriptor& file = File("sentr/model/events.proto");
  // First requests from several threads at once: one compression, one buffer.
  std::vector<const std::string*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &CompressedFile(file); });
    }
  }
  const std::string* first = &CompressedFile(file);
  for (const auto* p : seen) EXPECT_EQ(p, first);
  EXPECT_EQ(&CompressedFile(file), first);
  // Another file has its own copy.
  EXPECT_NE(&CompressedFile(File("sentr/model/catalog.proto")), first);
}

// Follows `path` through the file's descriptor proto to the type's name.
std::string NameAt(const pb::FileDescriptorProto& file, const std::vector<int>& path,
                   bool is_enum) {
  if (path.size() == 1) {
    return is_enum ? file.enum_type(path[0]).name() : file.message_type(path[0]).name();
  }
  const pb::DescriptorProto* m = &file.message_type(path[0]);
  std::string name = m->name();
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    m = &m->nested_type(path[i]);
    name += "." + m->name();
  }
  return name + "." +
         (is_enum ? m->enum_type(path.back()).name() : m->nested_type(path.back()).name());
}

TEST(IndexPath, LeadsToTheTypeInItsFile) {
  struct Case {
    std::string type;
    std::vector<int> path;
  };
  const std::vector<Case> cases = {
      {"sentr.api.v1.EstateResourceType", {0}},
      {"sentr.api.v1.CSP", {1}},
      {"sentr.api.v1.QuerySortParams", {0}},
      {"sentr.api.v1.QuerySortParams.SortDir", {0, 0}},
      {"sentr.api.v1.QuerySortParams.SortKey", {0, 1}},
      {"sentr.api.v1.FilterByMetric.FilterKey", {2, 0}},
      {"sentr.api.v1.EstateUsage", {14}},
      {"sentr.api.v1.StatusCounter.EstateStatus", {16, 0}},
      {"sentr.model.ClusterReport.Node", {0, 0}},
  };
  const pb::DescriptorPool& pool = *pb::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const pb::FileDescriptor* file;
    std::vector<int> path;
    bool is_enum = false;
    if (const auto* e = pool.FindEnumTypeByName(c.type)) {
      path = IndexPath(*e);
      file = e->file();
      is_enum = true;
    } else {
      const auto* m = pool.FindMessageTypeByName(c.type);
      ASSERT_NE(m, nullptr);
      path = IndexPath(*m);
      file = m->file();
    }
    EXPECT_EQ(path, c.path);
    pb::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(SerializedFile(*file)));
    std::string relative = c.type.substr(proto.package().size() + 1);
    EXPECT_EQ(NameAt(proto, path, is_enum), relative);
  }
}

}  // namespace
}  // namespace sentrel::proto
