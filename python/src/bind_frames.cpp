// Frames and their NumPy views.
//
// Ranges, intensities and the points of a point-cloud frame are views of the
// frame's own buffer (no copy): read-only, because a published frame is shared
// by every observer, and kept valid by holding the Python frame object as the
// array's base. Angles and the points of a scan frame are computed, so they
// are new arrays.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/scan_points.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bindings.h"

namespace tavi_lidar::python {

namespace {

// Wraps memory owned by the frame in a NumPy array without copying it. `owner` becomes the array's
// base, so the Python frame object, and with it the buffer, lives at least as long as the array.
// `data` must therefore point into memory that `owner` keeps alive, and `shape` must not cover
// more bytes than are there.
template <typename T>
py::array_t<T> readOnlyView(const py::object& owner, const void* data,
                            std::vector<py::ssize_t> shape) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = sizeof(T);
  // Strides are filled from the last dimension to the first, giving a packed row-major layout. For
  // floats of shape {100, 4}, strides[1] is 4 and strides[0] is 4 * 4 = 16. The
  // test-then-decrement form lets the unsigned index reach 0 without wrapping.
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  py::array_t<T> array(std::move(shape), std::move(strides), static_cast<const T*>(data), owner);
  // pybind11 marks an array over foreign memory with a non-array base as writeable, so the flag
  // has to be cleared by hand. Without this, Python code could change a frame that other observers
  // are reading.
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

// The array allocates its own storage, so the result stays valid after `values` is gone and Python
// may write to it. T must be trivially copyable, because the elements are moved as raw bytes.
template <typename T>
py::array_t<T> copyOf(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  // An empty vector may return a null data(), and memcpy must not be given a null pointer even for
  // zero bytes. The result is then an array of length 0.
  if (!values.empty()) {
    std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
  }
  return array;
}

// Both values are 16-bit, so a point takes 4 bytes: a 14400-byte frame holds 3600 points. Integer
// division drops an incomplete trailing point, which keeps both views inside the buffer.
size_t scanSize(const ScanFrame& frame) {
  return frame.size() / 4;  // a range and an intensity per point
}

// The buffer is read as 16-bit words in the host's byte order, with all ranges first and then all
// intensities. With 3600 points, words 0 to 3599 are ranges and words 3600 to 7199 are
// intensities.
const uint16_t* scanWords(const ScanFrame& frame) {
  return reinterpret_cast<const uint16_t*>(frame.data());
}

// Each angle is computed from its index instead of by adding the step repeatedly, so rounding
// errors do not build up along the scan. With a start of -45 and a resolution of 0.25, point 4
// lies at -45 + 4 * 0.25 = -44 degrees. The array has one entry per range, including ranges of 0.
py::array_t<double> anglesOf(const LidarScan& scan) {
  py::array_t<double> angles(static_cast<py::ssize_t>(scan.ranges.size()));
  double* out = angles.mutable_data();
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    out[i] = scan.start_angle + static_cast<double>(i) * scan.angle_resolution;
  }
  return angles;
}

// Points of the returns (range > 0) in metres in the lidar's plane, as the
// recorder writes them: x, y, z = 0, intensity (tavi_lidar/scan_points.h).
py::array_t<float> pointsOf(const LidarScan& scan) {
  const std::vector<LidarPoint> points = tavi_lidar::scanToPoints(scan);
  // The row count is the number of returns, not the number of ranges, so row i need not belong to
  // angles[i]. The copy below relies on LidarPoint being exactly four packed floats; another field
  // there would make it write past the end of the array. A scan without returns gives a 0 x 4
  // array.
  py::array_t<float> array({static_cast<py::ssize_t>(points.size()), py::ssize_t{4}});
  if (!points.empty()) {
    std::memcpy(array.mutable_data(), points.data(), points.size() * sizeof(LidarPoint));
  }
  return array;
}

// Python receives durations and time stamps as plain integers, which keep full nanosecond
// precision; a float of seconds since the epoch could not.
int64_t nanos(std::chrono::nanoseconds value) {
  return static_cast<int64_t>(value.count());
}

// The library passes the lidar's own stamp through unchanged, so its epoch
// and unit are the lidar's, not the host's.
constexpr const char* kTimestampDoc =
    "The lidar's own time stamp of the revolution (of its last packet), an int: the\n"
    "32-bit value the lidar sends, taken unchanged as a count the library types as\n"
    "nanoseconds. Its epoch and unit are the lidar's, not the host clock's: the\n"
    "simulator counts microseconds since it started, wrapping at 2**32. For host\n"
    "time, read time.time_ns() in the callback (the recorder stamps messages with\n"
    "the host clock).";

// "<tavi_lidar.ScanFrame id=7 size=14400>": the name of the Python class the
// frame arrives as, so a subclass does not present itself as its base.
std::string frameRepr(const py::object& self, const Frame& frame) {
  const std::string type = py::str(py::type::of(self).attr("__name__"));
  return "<tavi_lidar." + type + " id=" + std::to_string(frame.frameId()) +
         " size=" + std::to_string(frame.size()) + ">";
}

}  // namespace

// Frame has to be registered before NullFrame, ScanFrame and PointCloudFrame, because pybind11
// looks up a base class when it registers the derived one. All four use shared_ptr as holder,
// which must match along the inheritance, so that Python and the library can share ownership of a
// frame.
void bindFrames(py::module_& m) {
  // Each access to ranges, intensities or angles builds a new array. Python code that loops over
  // points should fetch the array once, and writing into a fetched array does not change the scan.
  py::class_<LidarScan>(m, "LidarScan",
                        "One revolution as plain data (arrays are copies). The angle of point i "
                        "is start_angle + i * angle_resolution degrees; ranges in mm, 0 = none.")
      .def(py::init<>())
      .def_property_readonly(
          "timestamp", [](const LidarScan& s) { return nanos(s.timestamp); }, kTimestampDoc)
      .def_readonly("start_angle", &LidarScan::start_angle)
      .def_readonly("end_angle", &LidarScan::end_angle)
      .def_readonly("angle_resolution", &LidarScan::angle_resolution)
      .def_readonly("contaminated_angle", &LidarScan::contaminated_angle)
      .def_readonly("contaminated_level", &LidarScan::contaminated_level)
      .def_property_readonly("ranges", [](const LidarScan& s) { return copyOf(s.ranges); })
      .def_property_readonly("intensities",
                             [](const LidarScan& s) { return copyOf(s.intensities); })
      .def_property_readonly(
          "angles", [](const LidarScan& s) { return anglesOf(s); }, "Degrees, one per range.");

  // No constructor is bound, so Python can only receive such an object, for example from
  // PointCloudFrame.to_point_cloud().
  py::class_<LidarPointCloud>(m, "LidarPointCloud", "Points of a point-cloud frame (a copy).")
      .def_property_readonly("timestamp",
                             [](const LidarPointCloud& c) { return nanos(c.timestamp); })
      .def_property_readonly("points", [](const LidarPointCloud& c) {
        // Uses the same layout as pointsOf: one row of four floats per LidarPoint, copied as a
        // block, and a 0 x 4 array when the cloud is empty.
        py::array_t<float> array({static_cast<py::ssize_t>(c.points.size()), py::ssize_t{4}});
        if (!c.points.empty()) {
          std::memcpy(array.mutable_data(), c.points.data(), c.points.size() * sizeof(LidarPoint));
        }
        return array;
      });

  // Python cannot construct a frame, since no constructor is bound. Getters that return a view
  // take the Python object itself instead of a Frame reference, because readOnlyView needs that
  // object as the array's base. A new view getter has to follow the same pattern.
  py::class_<Frame, std::shared_ptr<Frame>>(
      m, "Frame", "Base of every frame; frames are immutable once published.")
      .def_property_readonly("type", &Frame::type)
      .def_property_readonly("frame_id", &Frame::frameId)
      .def_property_readonly("sync_mode", &Frame::syncMode)
      .def_property_readonly(
          "timestamp", [](const Frame& f) { return nanos(f.timestamp()); }, kTimestampDoc)
      .def_property_readonly(
          "acquisition_time", [](const Frame& f) { return nanos(f.acquisitionTime()); },
          "Host time of the first ray, int nanoseconds since the Unix epoch (0: none).")
      .def_property_readonly(
          "first_packet_receive_time",
          [](const Frame& f) { return nanos(f.firstPacketReceiveTime()); },
          "Receive time of the revolution's first packet, int nanoseconds since the Unix epoch.")
      .def_property_readonly(
          "last_packet_receive_time",
          [](const Frame& f) { return nanos(f.lastPacketReceiveTime()); },
          "Receive time of the revolution's last packet, int nanoseconds since the Unix epoch.")
      .def_property_readonly(
          "scan_period", [](const Frame& f) { return nanos(f.scanPeriod()); },
          "Measured time between revolutions, int nanoseconds (0 until measured).")
      .def_property_readonly("acquisition_time_source", &Frame::acquisitionTimeSource,
                             "The LidarTimeSource that made acquisition_time.")
      .def_property_readonly("size", &Frame::size, "Bytes in the frame's buffer.")
      .def_property_readonly("is_null", &Frame::isNull)
      .def_property_readonly(
          "data",
          [](const py::object& self) {
            // The reference is borrowed from `self`, so it is used within the call only; the
            // returned array holds `self` on its own. The view covers all size() bytes, whatever
            // the frame type.
            const auto& frame = self.cast<const Frame&>();
            return readOnlyView<uint8_t>(self, frame.data(),
                                         {static_cast<py::ssize_t>(frame.size())});
          },
          "The raw buffer as a read-only uint8 array sharing the frame's memory.")
      .def("__bool__", [](const Frame& f) { return !f.isNull(); })
      .def("__repr__",
           [](const py::object& self) { return frameRepr(self, self.cast<const Frame&>()); });

  py::class_<NullFrame, Frame, std::shared_ptr<NullFrame>>(m, "NullFrame",
                                                           "Stands for \"no frame\".");

  // The range and intensity getters are cheap views, while angles, points and the scalar getters
  // each call toScan() anew. Code that needs several of those values from one frame does less work
  // by calling to_scan() once and reading them from the result.
  py::class_<ScanFrame, Frame, std::shared_ptr<ScanFrame>>(m, "ScanFrame",
                                                           "One revolution of a single-line lidar.")
      .def_property_readonly(
          "ranges",
          [](const py::object& self) {
            // The first half of the buffer is exposed here. The array holds `self`, so it can
            // outlive the Python variable that named the frame.
            const auto& frame = self.cast<const ScanFrame&>();
            return readOnlyView<uint16_t>(self, scanWords(frame),
                                          {static_cast<py::ssize_t>(scanSize(frame))});
          },
          "Millimetres (0 = no return) as a read-only uint16 view of the frame's memory.")
      .def_property_readonly(
          "intensities",
          [](const py::object& self) {
            // Intensities begin where the ranges end, so the start is moved by scanSize() words,
            // not bytes. For a 14400-byte frame that is word 3600, at byte 7200.
            const auto& frame = self.cast<const ScanFrame&>();
            return readOnlyView<uint16_t>(self, scanWords(frame) + scanSize(frame),
                                          {static_cast<py::ssize_t>(scanSize(frame))});
          },
          "A read-only uint16 view of the frame's memory.")
      .def_property_readonly(
          "angles", [](const ScanFrame& f) { return anglesOf(f.toScan()); },
          "Degrees of each point (a new float64 array).")
      .def_property_readonly(
          "points", [](const ScanFrame& f) { return pointsOf(f.toScan()); },
          "Returns (range > 0) as an N x 4 float32 array of x, y, z, intensity, metres in the "
          "lidar's plane (z = 0), as the recorder writes them (a new array).")
      .def_property_readonly("start_angle",
                             [](const ScanFrame& f) { return f.toScan().start_angle; })
      .def_property_readonly("end_angle", [](const ScanFrame& f) { return f.toScan().end_angle; })
      .def_property_readonly("angle_resolution",
                             [](const ScanFrame& f) { return f.toScan().angle_resolution; })
      .def_property_readonly("contaminated_angle",
                             [](const ScanFrame& f) { return f.toScan().contaminated_angle; })
      .def_property_readonly("contaminated_level",
                             [](const ScanFrame& f) { return f.toScan().contaminated_level; })
      .def("__len__", [](const ScanFrame& f) { return scanSize(f); })
      .def("to_scan", &ScanFrame::toScan, "The scan as plain data (copies).")
      .def(
          "filter_scan_smoothly",
          [](const ScanFrame& frame, const py::object& ranges, uint8_t window) {
            // The filter changes its vector in place, so it works on a private copy. That leaves
            // the frame and the caller's array untouched, and it means no memory owned by Python
            // is used while the GIL is released.
            std::vector<uint16_t> values;
            if (ranges.is_none()) {
              values.assign(scanWords(frame), scanWords(frame) + scanSize(frame));
            } else {
              // Accepts anything NumPy can convert to uint16, such as a list or an int64 array.
              // The c_style flag makes the result contiguous, so a slice like a[::2] is packed
              // first and the pointer range below covers exactly its elements. ensure() clears the
              // Python error and returns an empty handle when the conversion fails.
              auto input =
                  py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(ranges);
              // The empty handle must be tested before ndim() is called on it. Both cases end in a
              // ValueError, so the caller does not see NumPy's own conversion message.
              if (!input || input.ndim() != 1) {
                throw py::value_error("ranges must be a one-dimensional array of uint16");
              }
              values.assign(input.data(), input.data() + input.size());
            }
            {
              // Other Python threads can run while the filter works. The inner scope ends before
              // copyOf, because creating a NumPy array needs the GIL.
              py::gil_scoped_release release;
              frame.filterScanSmoothly(values, window);
            }
            return copyOf(values);
          },
          py::arg("ranges") = py::none(), py::arg("window") = 5,
          "Edge-preserving smoothing: a new uint16 array of the smoothed ranges (the frame's "
          "own when `ranges` is None). The frame is not changed.");

  py::class_<PointCloudFrame, Frame, std::shared_ptr<PointCloudFrame>>(
      m, "PointCloudFrame", "A frame of 16-byte points x, y, z, intensity.")
      .def_property_readonly(
          "points",
          [](const py::object& self) {
            const auto& frame = self.cast<const PointCloudFrame&>();
            // A buffer that is not a whole number of points yields an empty 0 x 4 view instead of
            // a truncated one: 1600 bytes give 100 rows, 1608 bytes give none. The literal 16 has
            // to stay equal to sizeof(LidarPoint) and to the four floats per row.
            const size_t count = frame.size() % sizeof(LidarPoint) == 0 ? frame.size() / 16 : 0;
            return readOnlyView<float>(self, frame.data(),
                                       {static_cast<py::ssize_t>(count), py::ssize_t{4}});
          },
          "An N x 4 read-only float32 view of the frame's memory.")
      .def("to_point_cloud", &PointCloudFrame::toPointCloud)
      .def_property_readonly("angle_scale", &PointCloudFrame::getAngleScale)
      .def_property_readonly("distance_scale", &PointCloudFrame::getDistanceScale);
}

}  // namespace tavi_lidar::python
