// Reading recordings: RecordingReader, its channels and clouds, and
// recover_recording.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/recording_recovery.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "py_threads.h"

namespace tavi_lidar::python {

namespace {

// One decoded message; its points are handed to NumPy without a copy.
struct PyCloud {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time_ns = 0;
  uint64_t publish_time_ns = 0;
  std::shared_ptr<std::vector<RecordingPoint>> points;
  std::string topic;
  std::string frame_id;
};

// N x 4 float32 (x, y, z, intensity) over the cloud's own points.
py::array_t<float> pointsArray(const py::object& owner, const PyCloud& cloud) {
  const auto count = static_cast<py::ssize_t>(cloud.points->size());
  return py::array_t<float>(
      {count, py::ssize_t{4}},
      {static_cast<py::ssize_t>(sizeof(RecordingPoint)), static_cast<py::ssize_t>(sizeof(float))},
      reinterpret_cast<const float*>(cloud.points->data()), owner);
}

// A reader that can be closed before Python releases it (`with`).
class PyReader {
 public:
  explicit PyReader(const std::string& path) : reader_(std::make_unique<RecordingReader>(path)) {}

  RecordingReader& get() {
    if (!reader_) {
      throw std::runtime_error("the recording reader is closed");
    }
    return *reader_;
  }
  void close() { reader_.reset(); }

  std::optional<PyCloud> next() {
    RecordedPointCloud cloud;
    bool more = false;
    {
      py::gil_scoped_release release;
      more = get().next(cloud);
    }
    if (!more) {
      return std::nullopt;
    }
    PyCloud out{cloud.channel_id,
                cloud.sequence,
                cloud.log_time_ns,
                cloud.publish_time_ns,
                std::make_shared<std::vector<RecordingPoint>>(std::move(cloud.points)),
                std::move(cloud.topic),
                std::move(cloud.frame_id)};
    return out;
  }

 private:
  std::unique_ptr<RecordingReader> reader_;
};

}  // namespace

void bindRecording(py::module_& m) {
  py::register_exception<RecordingError>(m, "RecordingError", PyExc_RuntimeError);

  py::class_<RecordingChannel>(m, "RecordingChannel", "One channel of a recording.")
      .def_readonly("id", &RecordingChannel::id)
      .def_readonly("topic", &RecordingChannel::topic)
      .def_readonly("message_encoding", &RecordingChannel::message_encoding)
      .def_readonly("schema_name", &RecordingChannel::schema_name, "empty: no schema")
      .def_readonly("schema_encoding", &RecordingChannel::schema_encoding)
      .def_readonly("message_count", &RecordingChannel::message_count,
                    "from the file's statistics or counted at opening; None when unknown")
      .def_readonly("is_point_cloud", &RecordingChannel::is_point_cloud,
                    "foxglove.PointCloud in protobuf: what iteration decodes")
      .def("__repr__", [](const RecordingChannel& c) {
        return "<RecordingChannel " + std::to_string(c.id) + " \"" + c.topic + "\" " +
               (c.schema_name.empty() ? c.message_encoding : c.schema_name) + ">";
      });

  py::class_<RecordedTransform>(m, "RecordedTransform",
                                "One transform of a recording: child_frame posed in parent_frame.")
      .def_readonly("parent_frame", &RecordedTransform::parent_frame)
      .def_readonly("child_frame", &RecordedTransform::child_frame)
      .def_property_readonly(
          "translation", [](const RecordedTransform& t) { return py::make_tuple(t.x, t.y, t.z); },
          "(x, y, z) in metres")
      .def_property_readonly(
          "rotation",
          [](const RecordedTransform& t) {
            return py::make_tuple(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w);
          },
          "unit quaternion (x, y, z, w)")
      .def_readonly("log_time_ns", &RecordedTransform::log_time_ns)
      .def("__repr__", [](const RecordedTransform& t) {
        return "<RecordedTransform " + t.parent_frame + " -> " + t.child_frame + ">";
      });

  py::class_<PyCloud>(m, "RecordedPointCloud", "One point-cloud message of a recording.")
      .def_readonly("channel_id", &PyCloud::channel_id)
      .def_readonly("sequence", &PyCloud::sequence)
      .def_readonly("log_time_ns", &PyCloud::log_time_ns)
      .def_readonly("publish_time_ns", &PyCloud::publish_time_ns)
      .def_readonly("topic", &PyCloud::topic, "its channel's topic")
      .def_readonly("frame_id", &PyCloud::frame_id, "the message's frame; empty when it names none")
      .def_property_readonly(
          "points", [](py::object self) { return pointsArray(self, self.cast<const PyCloud&>()); },
          "N x 4 float32 array: x, y, z (metres), intensity; a view of this message's points")
      .def("__len__", [](const PyCloud& c) { return c.points->size(); });

  py::class_<PyReader>(
      m, "RecordingReader",
      "Reads an MCAP recording: its channels, and the point clouds of one channel in file\n"
      "order by iteration (the first point-cloud channel unless select() chose another).\n"
      "An unfinished recording (its writer died) is read up to its last finished chunk:\n"
      "finished is False and recovered_messages says how many messages were readable.\n"
      "RecordingError (a RuntimeError) for a file that is not a regular file, not MCAP,\n"
      "damaged, or uses what the reader does not support.")
      .def(py::init([](const std::string& path) {
             py::gil_scoped_release release;
             return new PyReader(path);
           }),
           py::arg("path"))
      .def_property_readonly("path", [](PyReader& r) { return r.get().path(); })
      .def_property_readonly("channels", [](PyReader& r) { return r.get().channels(); })
      .def_property_readonly("finished", [](PyReader& r) { return r.get().finished(); })
      .def_property_readonly("recovered_messages",
                             [](PyReader& r) { return r.get().recoveredMessages(); })
      .def_property_readonly("tail_lost", [](PyReader& r) { return r.get().tailLost(); })
      .def(
          "select",
          [](PyReader& r, const std::string& topic) {
            return r.get().selectPointCloudChannel(topic);
          },
          py::arg("topic") = "",
          "Chooses the point-cloud channel to iterate (by topic; the first when empty) and\n"
          "starts again from its first message.")
      .def("rewind", [](PyReader& r) { r.get().rewind(); })
      .def(
          "frame_transforms",
          [](PyReader& r) {
            RecordingReader& reader = r.get();
            py::gil_scoped_release release;
            return reader.frameTransforms();
          },
          "The newest transform of each child frame on the file's foxglove.FrameTransforms\n"
          "channels, in the order the frames first appear; [] when there is none.")
      .def("close", &PyReader::close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](PyReader& r) {
             auto cloud = r.next();
             if (!cloud) {
               throw py::stop_iteration();
             }
             return std::move(*cloud);
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyReader& r, py::args) { r.close(); });

  m.def(
      "recover_recording",
      [](const std::string& input, const std::string& output) {
        RecordingRecovery result;
        {
          py::gil_scoped_release release;
          result = recoverRecording(input, output);
        }
        py::dict d;
        d["messages"] = result.messages;
        d["input_finished"] = result.input_finished;
        d["tail_lost"] = result.tail_lost;
        return d;
      },
      py::arg("input"), py::arg("output"),
      "Writes a complete, indexed copy of what is readable in `input` to `output`;\n"
      "returns {messages, input_finished, tail_lost}.");
}

}  // namespace tavi_lidar::python
