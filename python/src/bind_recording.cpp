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
  // PyReader::next() fills these fields by position, so their order has to match the list there.
  // Swapping the two time stamps, which share a type, would compile and silently exchange their
  // values.
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time_ns = 0;
  uint64_t publish_time_ns = 0;
  // Held by shared_ptr, so copying or moving a PyCloud leaves the points at the same address. It
  // is set for each cloud that next() returns, and pointsArray and __len__ dereference it without
  // a null check.
  std::shared_ptr<std::vector<RecordingPoint>> points;
  std::string topic;
  std::string frame_id;
};

// N x 4 float32 (x, y, z, intensity) over the cloud's own points.
py::array_t<float> pointsArray(const py::object& owner, const PyCloud& cloud) {
  // Row i starts i * sizeof(RecordingPoint) bytes into the vector and its columns are
  // sizeof(float) apart, so the struct must begin with x, y, z and intensity as consecutive
  // floats. Further fields after them would be skipped by the row stride. `owner` keeps the cloud
  // alive, and the array stays writeable: a write from Python changes this cloud's points.
  const auto count = static_cast<py::ssize_t>(cloud.points->size());
  return py::array_t<float>(
      {count, py::ssize_t{4}},
      {static_cast<py::ssize_t>(sizeof(RecordingPoint)), static_cast<py::ssize_t>(sizeof(float))},
      reinterpret_cast<const float*>(cloud.points->data()), owner);
}

// A reader that can be closed before Python releases it (`with`).
class PyReader {
 public:
  // Opening happens in the constructor, so a path that cannot be read raises at once and no
  // half-open reader reaches Python.
  explicit PyReader(const std::string& path) : reader_(std::make_unique<RecordingReader>(path)) {}

  // Throws once close() has run, which Python sees as RuntimeError. The pointer is tested on each
  // call, so a reader closed in the middle of an iteration raises at the next step instead of
  // ending the loop quietly.
  RecordingReader& get() {
    if (!reader_) {
      throw std::runtime_error("the recording reader is closed");
    }
    return *reader_;
  }
  // Clouds and messages already returned stay usable, since they own their data. A second close()
  // does nothing.
  void close() { reader_.reset(); }

  // Decodes the next cloud of the chosen channel, or returns nullopt at the end. Reading runs
  // without the GIL; if get() or the reader throws, unwinding takes the GIL back before the
  // exception reaches pybind11.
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
    // The points are moved out of the local cloud, so only the vector's pointers change hands, and
    // the NumPy view made later looks at the buffer the reader filled.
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
  // Null means closed, and it is not set again after construction.
  std::unique_ptr<RecordingReader> reader_;
};

// One raw message; its bytes are copied out of the reader's buffer, which
// the next message reuses.
struct PyMessage {
  // Filled by position in PyMessages::next(), so the order of these fields has to match the list
  // there.
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time_ns = 0;
  uint64_t publish_time_ns = 0;
  // A Python object, so a PyMessage may be created, copied and destroyed only with the GIL held.
  // The plain RecordedMessage is used for the part that runs without it.
  py::bytes data;
};

// Iteration over the raw messages of the channels chosen when it was made.
class PyMessages {
 public:
  // Holding the Python reader keeps it alive while the iterator exists, even for `for m in
  // RecordingReader(path).messages()`. The position and the channel choice live in the reader, not
  // here, so two iterators over one reader advance the same position.
  explicit PyMessages(py::object reader) : reader_(std::move(reader)) {}
  std::optional<PyMessage> next() {
    RecordedMessage message;
    bool more = false;
    // Looked up again for each message, while the GIL is held, because the cast works on a Python
    // object. If the reader has been closed since the last step, get() throws here.
    auto& reader = reader_.cast<PyReader&>().get();
    {
      // Only the read itself runs without the GIL. It has to be held again before the message is
      // returned, because py::bytes allocates a Python object.
      py::gil_scoped_release release;
      more = reader.nextMessage(message);
    }
    if (!more) {
      return std::nullopt;
    }
    // The copy is made before anything can ask the reader for another message, since message.data
    // points into memory that the next read overwrites.
    return PyMessage{message.channel_id, message.sequence, message.log_time_ns,
                     message.publish_time_ns,
                     py::bytes(reinterpret_cast<const char*>(message.data), message.size)};
  }

 private:
  py::object reader_;
};

// The bytes of `data`, owned by the array (no copy): a NumPy uint8 array.
py::array_t<uint8_t> ownedBytes(std::vector<uint8_t> data) {
  // The vector is moved to the heap so that it outlives this call; moving keeps its storage, so no
  // bytes are copied. From the next line on, the capsule owns it.
  auto* owned = new std::vector<uint8_t>(std::move(data));
  // The capsule is the array's base: when the last array or view over the bytes goes away, Python
  // destroys the capsule and this function deletes the vector. The lambda captures nothing,
  // because the capsule takes a plain function pointer.
  py::capsule release(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  // One dimension with a stride of one byte. Passing the capsule as base makes pybind11 refer to
  // the memory; without a base it would make a copy.
  return py::array_t<uint8_t>({static_cast<py::ssize_t>(owned->size())}, {py::ssize_t{1}},
                              owned->data(), release);
}

}  // namespace

void bindRecording(py::module_& m) {
  // RecordingError derives from RuntimeError, so `except RuntimeError` also covers the error a
  // closed reader raises, while `except RecordingError` catches only problems with the recording.
  py::register_exception<RecordingError>(m, "RecordingError", PyExc_RuntimeError);

  py::class_<RecordingChannel>(m, "RecordingChannel", "One channel of a recording.")
      .def_readonly("id", &RecordingChannel::id)
      .def_readonly("topic", &RecordingChannel::topic)
      .def_readonly("message_encoding", &RecordingChannel::message_encoding)
      .def_readonly("schema_name", &RecordingChannel::schema_name, "empty: no schema")
      .def_readonly("schema_encoding", &RecordingChannel::schema_encoding)
      .def_readonly("schema_id", &RecordingChannel::schema_id, "0: no schema")
      .def_readonly("metadata", &RecordingChannel::metadata, "the channel record's metadata")
      .def_readonly("message_count", &RecordingChannel::message_count,
                    "from the file's statistics or counted at opening; None when unknown")
      .def_readonly("unsupported", &RecordingChannel::unsupported,
                    "empty when its messages can be read; else why not (found at opening)")
      .def_readonly("is_point_cloud", &RecordingChannel::is_point_cloud,
                    "what iteration decodes: foxglove.PointCloud in protobuf or json, or "
                    "sensor_msgs/msg/LaserScan or sensor_msgs/msg/PointCloud2 in cdr")
      .def("__repr__", [](const RecordingChannel& c) {
        // The last word is the schema name, or the message encoding for a channel without a
        // schema. Channel 1 on topic /scan with encoding json and no schema shows as
        // <RecordingChannel 1 "/scan" json>.
        return "<RecordingChannel " + std::to_string(c.id) + " \"" + c.topic + "\" " +
               (c.schema_name.empty() ? c.message_encoding : c.schema_name) + ">";
      });

  py::class_<RecordingSkippedRange>(
      m, "RecordingSkippedRange",
      "A damaged part of a recording that was left out; reading went on after it.")
      .def_readonly("offset", &RecordingSkippedRange::offset, "file offset of its first byte")
      .def_readonly("length", &RecordingSkippedRange::length, "bytes left out")
      .def_readonly("messages_lost", &RecordingSkippedRange::messages_lost,
                    "messages it held, where the file says; None when unknown")
      .def_readonly("reason", &RecordingSkippedRange::reason, "what was wrong")
      .def("__repr__", [](const RecordingSkippedRange& r) {
        // A range of 512 bytes at offset 4096 shows as "512 bytes at 4096", followed by the
        // reason.
        return "<RecordingSkippedRange " + std::to_string(r.length) + " bytes at " +
               std::to_string(r.offset) + ": " + r.reason + ">";
      });

  // The schema's data is converted explicitly to bytes. pybind11 would otherwise decode a C++
  // string as UTF-8, which fails for binary schemas such as a protobuf descriptor set.
  py::class_<RecordingSchema>(m, "RecordingSchema", "One schema of a recording.")
      .def_readonly("id", &RecordingSchema::id)
      .def_readonly("name", &RecordingSchema::name)
      .def_readonly("encoding", &RecordingSchema::encoding)
      .def_property_readonly(
          "data", [](const RecordingSchema& s) { return py::bytes(s.data); }, "the schema's bytes")
      .def("__repr__", [](const RecordingSchema& s) {
        return "<RecordingSchema " + std::to_string(s.id) + " " + s.name + " (" + s.encoding + ")>";
      });

  py::class_<PyMessage>(m, "RecordedMessage", "One message of any channel, as recorded.")
      .def_readonly("channel_id", &PyMessage::channel_id)
      .def_readonly("sequence", &PyMessage::sequence)
      .def_readonly("log_time_ns", &PyMessage::log_time_ns)
      .def_readonly("publish_time_ns", &PyMessage::publish_time_ns)
      .def_readonly("data", &PyMessage::data, "the message's bytes");

  // The iterator returns itself from __iter__, so it can be used once: a second loop over the same
  // object goes on from the reader's current position. Calling messages() again starts from the
  // first message.
  py::class_<PyMessages>(m, "RecordedMessages", "Iteration over raw messages (see messages()).")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](PyMessages& messages) {
        auto message = messages.next();
        if (!message) {
          // An empty optional means the end of the messages, and this exception is how pybind11
          // signals StopIteration. Errors in the file arrive as exceptions of their own, so they
          // do not look like a normal end.
          throw py::stop_iteration();
        }
        return std::move(*message);
      });

  py::class_<RecordingMetadata>(m, "RecordingMetadata", "A metadata record.")
      .def_readonly("name", &RecordingMetadata::name)
      .def_readonly("entries", &RecordingMetadata::entries);

  // Holds only the listing, so looking through attachments does not load their contents. The same
  // object is what read_attachment takes as its argument.
  py::class_<RecordingAttachmentInfo>(m, "RecordingAttachment",
                                      "An attachment, as listed (read_attachment reads its data).")
      .def_readonly("offset", &RecordingAttachmentInfo::offset)
      .def_readonly("name", &RecordingAttachmentInfo::name)
      .def_readonly("media_type", &RecordingAttachmentInfo::media_type)
      .def_readonly("log_time_ns", &RecordingAttachmentInfo::log_time_ns)
      .def_readonly("create_time_ns", &RecordingAttachmentInfo::create_time_ns)
      .def_readonly("size", &RecordingAttachmentInfo::size);

  // Units are those of the ROS message, not of LidarScan: radians and metres instead of degrees
  // and millimetres. The angle of ranges[i] is angle_min + i * angle_increment; with -1.5 and
  // 0.01, ranges[100] lies at -0.5 radians.
  py::class_<RecordedLaserScan>(
      m, "RecordedLaserScan", "One sensor_msgs/msg/LaserScan message of a recording, as recorded.")
      .def_readonly("channel_id", &RecordedLaserScan::channel_id)
      .def_readonly("sequence", &RecordedLaserScan::sequence)
      .def_readonly("log_time_ns", &RecordedLaserScan::log_time_ns)
      .def_readonly("publish_time_ns", &RecordedLaserScan::publish_time_ns)
      .def_readonly("topic", &RecordedLaserScan::topic)
      .def_readonly("frame_id", &RecordedLaserScan::frame_id)
      .def_readonly("stamp_ns", &RecordedLaserScan::stamp_ns)
      .def_readonly("angle_min", &RecordedLaserScan::angle_min, "radians, of ranges[0]")
      .def_readonly("angle_max", &RecordedLaserScan::angle_max)
      .def_readonly("angle_increment", &RecordedLaserScan::angle_increment)
      .def_readonly("time_increment", &RecordedLaserScan::time_increment)
      .def_readonly("scan_time", &RecordedLaserScan::scan_time)
      .def_readonly("range_min", &RecordedLaserScan::range_min)
      .def_readonly("range_max", &RecordedLaserScan::range_max)
      .def_readonly("ranges", &RecordedLaserScan::ranges, "metres")
      .def_readonly("intensities", &RecordedLaserScan::intensities, "empty, or one per range");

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
            // The scalar part comes last, so no rotation is (0, 0, 0, 1). Code that passes this
            // tuple to a library expecting w first has to reorder it.
            return py::make_tuple(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w);
          },
          "unit quaternion (x, y, z, w)")
      .def_readonly("log_time_ns", &RecordedTransform::log_time_ns)
      .def("__repr__", [](const RecordedTransform& t) {
        return "<RecordedTransform " + t.parent_frame + " -> " + t.child_frame + ">";
      });

  // The points getter takes the Python object, because the array needs it as its base: an array
  // taken from a cloud stays valid after the cloud variable is gone. Each access makes a new array
  // object over the same points, so a change made through one shows in the others.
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

  // One reader has one position. Iteration, next_laser_scan, select, rewind and messages all work
  // on the same underlying RecordingReader, so mixing them in one loop changes what the next step
  // returns. Use a second reader on the same path to walk a file twice at once.
  py::class_<PyReader>(
      m, "RecordingReader",
      "Reads an MCAP recording: its channels, and the point clouds of one channel in file\n"
      "order by iteration (the first point-cloud channel unless select() chose another).\n"
      "An unfinished recording (its writer died) is read up to its last finished chunk:\n"
      "finished is False and recovered_messages says how many messages were readable.\n"
      "A damaged chunk or record is left out and reading goes on with the next whole one;\n"
      "skipped lists what was left out.\n"
      "RecordingError (a RuntimeError) for a file that is not a regular file, not MCAP,\n"
      "damaged, or uses what the reader does not support.")
      .def(py::init([](const std::string& path) {
             py::gil_scoped_release release;
             // pybind11 takes ownership of the raw pointer. Opening may scan much of a large file,
             // so it runs without the GIL and other Python threads go on.
             return new PyReader(path);
           }),
           py::arg("path"))
      .def_property_readonly("path", [](PyReader& r) { return r.get().path(); })
      .def_property_readonly("channels", [](PyReader& r) { return r.get().channels(); })
      .def_property_readonly("finished", [](PyReader& r) { return r.get().finished(); })
      .def_property_readonly("recovered_messages",
                             [](PyReader& r) { return r.get().recoveredMessages(); })
      .def_property_readonly("tail_lost", [](PyReader& r) { return r.get().tailLost(); })
      .def_property_readonly(
          "skipped", [](PyReader& r) { return r.get().skipped(); },
          "the damaged ranges left out so far (found at opening and by iteration)")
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
          "next_laser_scan",
          [](PyReader& r) -> std::optional<RecordedLaserScan> {
            // The scan is a fresh local for each call, so a result handed out earlier is not
            // overwritten. The lambda names its return type because one branch returns nullopt and
            // the other a scan, from which no common type could be deduced.
            RecordedLaserScan scan;
            if (!r.get().nextLaserScan(scan)) {
              return std::nullopt;
            }
            return scan;
          },
          "The next message of the chosen point-cloud channel when it is a\n"
          "sensor_msgs/msg/LaserScan one, as the scan it is; None at the end.")
      .def_property_readonly("schemas", [](PyReader& r) { return r.get().schemas(); })
      .def(
          "messages",
          [](py::object self, const std::vector<uint16_t>& channel_ids) {
            // The choice takes effect when messages() is called, not at the first step of the
            // loop, so a running iteration over the same reader is redirected at once. An id
            // outside 0 to 65535 does not fit uint16_t and is refused by pybind11 with a TypeError
            // before this line.
            self.cast<PyReader&>().get().selectChannels(channel_ids);
            // Passing `self`, not the C++ reference, gives the iterator a counted Python reference
            // to the reader.
            return PyMessages(self);
          },
          py::arg("channel_ids") = std::vector<uint16_t>{},
          "The raw messages of these channels (their ids; all when empty), in log-time order,\n"
          "from the first. Replaces the choice of select() (and starts again); each data\n"
          "is bytes of its own.")
      .def_property_readonly("metadata", [](PyReader& r) { return r.get().metadata(); })
      .def_property_readonly("attachments", [](PyReader& r) { return r.get().attachments(); })
      .def(
          "read_attachment",
          [](PyReader& r, const RecordingAttachmentInfo& attachment) {
            // Declared outside the inner scope so that the bytes outlive it. The read can be long
            // and runs without the GIL; the array and memoryview are built after it has been taken
            // back.
            std::vector<uint8_t> data;
            {
              py::gil_scoped_release release;
              data = r.get().readAttachment(attachment);
            }
            // The memoryview holds the array, the array holds the capsule, and the capsule holds
            // the vector. The data therefore stays valid after the reader is closed.
            return py::memoryview(ownedBytes(std::move(data)));
          },
          py::arg("attachment"),
          "The attachment's data as a memoryview over the bytes read (no further copy).")
      .def(
          "frame_transforms",
          [](PyReader& r) {
            // The closed check comes before the GIL is released. The result is returned as a C++
            // value, and pybind11 converts it to Python objects after the lambda has ended and the
            // GIL is held again.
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
             // next() releases the GIL only while it reads, so StopIteration and the returned
             // cloud are made with it held. Moving the cloud out hands its points to Python
             // without copying them.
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
        // The result is declared outside the inner scope because the dict is filled from it after
        // the GIL is back. The copy itself works on plain C++ data and needs no Python object.
        RecordingRecovery result;
        {
          py::gil_scoped_release release;
          result = recoverRecording(input, output);
        }
        // The dict is built only after recoverRecording has returned, so a failure raises and no
        // partial result is seen. The key names are what Python callers look up; renaming one
        // breaks them without an error at import.
        py::dict d;
        d["messages"] = result.messages;
        d["input_finished"] = result.input_finished;
        d["tail_lost"] = result.tail_lost;
        d["channels"] = result.channels;
        d["skipped"] = result.skipped;
        d["metadata_not_kept"] = result.metadata_not_kept;
        d["attachments_not_kept"] = result.attachments_not_kept;
        return d;
      },
      py::arg("input"), py::arg("output"),
      "Writes a complete, indexed copy of what is readable in `input` to `output`;\n"
      "returns {messages, input_finished, tail_lost, channels, skipped, metadata_not_kept,\n"
      "attachments_not_kept}. Damaged ranges\n"
      "are left out and listed in skipped (RecordingSkippedRange). RecordingError, with\n"
      "nothing left at `output`, when nothing can be kept or the chunks claim far more\n"
      "than they store.");
}

}  // namespace tavi_lidar::python
