// Build step: turns the FileDescriptorSet that protoc wrote
// (--include_imports --descriptor_set_out) into a C++ source file holding its
// bytes, so that the library carries the schema without linking libprotobuf.
//
//   embed_descriptor_set <in.desc> <out.cpp> <namespace> <function>
//
// The JSON names protoc adds to every field are dropped: recordings have
// always carried the set as FileDescriptor::CopyTo gives it, without them,
// and keeping those bytes lets tools that merge recordings by schema content
// see one schema. Everything else stays as protoc wrote it.
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

void dropJsonNames(google::protobuf::DescriptorProto& message) {
  for (auto& field : *message.mutable_field()) {
    field.clear_json_name();
  }
  for (auto& field : *message.mutable_extension()) {
    field.clear_json_name();
  }
  for (auto& nested : *message.mutable_nested_type()) {
    dropJsonNames(nested);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <in.desc> <out.cpp> <namespace> <function>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromString(input) || set.file_size() == 0) {
    std::fprintf(stderr, "%s: not a FileDescriptorSet\n", argv[1]);
    return 1;
  }
  for (auto& file : *set.mutable_file()) {
    for (auto& message : *file.mutable_message_type()) {
      dropJsonNames(message);
    }
    for (auto& field : *file.mutable_extension()) {
      field.clear_json_name();
    }
  }
  const std::string bytes = set.SerializeAsString();

  std::ostringstream out;
  out << "// Generated from " << argv[1] << " by embed_descriptor_set; do not edit.\n"
      << "#include <cstddef>\n#include <string_view>\n\n"
      << "namespace " << argv[3] << " {\n\n"
      << "namespace {\nconstexpr unsigned char kBytes[" << bytes.size() << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n   " : "") << ' '
        << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n}  // namespace\n\n"
      << "std::string_view " << argv[4] << "() {\n"
      << "  return {reinterpret_cast<const char*>(kBytes), sizeof(kBytes)};\n}\n\n"
      << "}  // namespace " << argv[3] << "\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
