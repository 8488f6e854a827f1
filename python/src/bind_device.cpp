// Device and DeviceFactory.

#include <pybind11/stl.h>
#include <tavi_lidar/device.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bindings.h"
#include "default_logging.h"
#include "device_probe.h"
#include "option_names.h"
#include "py_duration.h"
#include "py_threads.h"
#include "scan_frequency.h"

namespace tavi_lidar::python {

namespace {

using DevicePtr = std::shared_ptr<Device>;
using GilFree = py::call_guard<py::gil_scoped_release>;

// Seconds from Python to the library's milliseconds, for the frame waits: wait_for_frame(0.25)
// waits up to 250 ms. No limit argument is passed.
std::chrono::milliseconds toMillis(double seconds) {
  return millisFromSeconds(seconds);
}

// Device operations report failure by a status (the library logs why);
// Python callers get an exception instead of a number to check.
void check(int status, const std::string& what) {
  // Every status but OK becomes a RuntimeError that names the operation and the status. Callers
  // let their GIL-free block end first, so the exception is raised with the GIL held again.
  if (status != static_cast<int>(Status::OK)) {
    throw std::runtime_error(what + " failed (status " +
                             asStringLiteral(static_cast<Status>(status)) +
                             "); the log has the reason");
  }
}

// The device whose frame callback or observer this thread is running, if
// any. stop() and start() on it there could only be answered on this very
// thread, which the callback holds.
thread_local const Device* t_callback_device = nullptr;

// Wraps a callback so that t_callback_device names its device while it runs;
// refuseInsideOwnCallback reads that mark. Both the start callback and the observers go through
// here. The wrapper keeps a plain reference to the device, so it must not be called after the
// device is gone.
std::function<void(std::shared_ptr<Frame>)> markedAsOwnCallback(
    const Device& device, std::function<void(std::shared_ptr<Frame>)> callback) {
  if (!callback) {
    // An empty function is passed on as it is. Wrapped, it would look like a real callback to the
    // library, and calling it would throw std::bad_function_call.
    return callback;
  }
  return [&device, callback = std::move(callback)](std::shared_ptr<Frame> frame) {
    struct Mark {
      // Holds the mark that was set before this call and puts it back in the destructor, so it is
      // restored even when the callback throws. If a callback of device A led to one of device B
      // on the same thread, the mark would go A, B, A.
      const Device* outer;
      ~Mark() { t_callback_device = outer; }
    } mark{t_callback_device};
    // Must come after `mark` is built, which saves the old value first. The other way round, the
    // device would be saved as its own predecessor and the mark would stay set after the callback.
    t_callback_device = &device;
    callback(std::move(frame));
  };
}

// Compares addresses, so stopping a different device from a callback is not refused. The mark is
// thread-local: a call from another thread passes even while a callback is running. Without the
// check, the caller would wait on the very thread that has to deliver the answer.
void refuseInsideOwnCallback(const Device& device, const char* operation) {
  if (t_callback_device == &device) {
    throw std::runtime_error("Device " + device.getName() + ": " + operation +
                             "() inside its own frame callback is refused: the lidar's answer "
                             "could only arrive on the thread that runs the callback");
  }
}

std::string nameOf(LidarOption option) {
  return asStringLiteral(option);
}

// Device::waitForFrame in slices, so that signals are handled while it
// waits. A slice that times out takes nothing from the queue. A NullFrame (or
// nothing) when no frame came within `timeout`.
std::shared_ptr<Frame> waitForFrame(const Device& device, std::chrono::milliseconds timeout) {
  std::shared_ptr<Frame> frame;
  // The lambda returns true to end the waiting, which happens as soon as a slice yields a real
  // frame. Each slice overwrites `frame`, so after a timeout it holds whatever the last slice
  // returned; callers have to test for both a null pointer and a NullFrame.
  waitInSlices(timeout, [&](std::chrono::milliseconds slice) {
    frame = device.waitForFrame(slice);
    return frame && !frame->isNull();
  });
  return frame;
}

// The library has two ways to say "no frame", an empty pointer and a NullFrame. Both become None
// here, so Python code never gets a frame object without content from wait_for_frame.
py::object frameOrNone(const std::shared_ptr<Frame>& frame) {
  if (!frame || frame->isNull()) {
    return py::none();
  }
  return py::cast(frame);
}

// Iterates frames from wait_for_frame until one wait times out (or `count`
// frames have come).
class FrameIterator {
 public:
  // Shares ownership of the device, so an iterator keeps it alive even when Python has dropped its
  // own reference. Without a count, remaining_ stays empty and only a timeout ends the iteration.
  FrameIterator(DevicePtr device, std::chrono::milliseconds timeout, std::optional<size_t> count)
      : device_(std::move(device)), timeout_(timeout), remaining_(count) {}

  py::object next() {
    // Tested before the wait, so a used-up count ends the loop at once and takes no further frame
    // from the queue. With count=2, two calls return frames and bring the counter to 1 and 0; the
    // third stops here. count=0 yields nothing.
    if (remaining_ && *remaining_ == 0) {
      throw py::stop_iteration();
    }
    // Each call gets the whole timeout: it limits the gap between two frames, not the length of
    // the iteration. Frames that keep coming in time can make a loop without a count run without
    // end.
    const std::shared_ptr<Frame> frame = waitForFrame(*device_, timeout_);
    if (!frame || frame->isNull()) {
      // A timeout leaves the counter alone and sets no "finished" state. Calling next() again
      // later waits anew and can still return frames.
      throw py::stop_iteration();
    }
    if (remaining_) {
      --*remaining_;
    }
    return py::cast(frame);
  }

 private:
  DevicePtr device_;
  std::chrono::milliseconds timeout_;
  std::optional<size_t> remaining_;
};

// Shared by both get_option overloads. The buffer is plain C++ memory set up before the GIL is
// released, so the exchange with the lidar touches no Python object.
py::bytes readRaw(Device& device, LidarOption option, size_t size) {
  std::vector<uint8_t> buffer(size);
  size_t length = 0;
  int status = 0;
  {
    // The braces around this matter: the GIL is taken back when `release` is destroyed, and the
    // code after the block, which may raise or creates a bytes object, needs it.
    py::gil_scoped_release release;
    status = device.getOption(option, buffer.data(), buffer.size(), &length);
  }
  check(status, "get_option(" + nameOf(option) + ")");
  // The smaller of the two lengths is used, so a reported length above the buffer size cannot lead
  // to a read past its end. With size 64, a length of 4 gives 4 bytes and a length of 100 gives
  // 64.
  return py::bytes(reinterpret_cast<const char*>(buffer.data()), std::min(length, size));
}

// `data` is a C++ string that pybind11 filled from the Python bytes before this call. It lives
// until the function returns, so its memory may be read while the GIL is released.
void writeRaw(Device& device, LidarOption option, const std::string& data) {
  int status = 0;
  {
    py::gil_scoped_release release;
    status = device.setOption(option, data.data(), data.size());
  }
  check(status, "set_option(" + nameOf(option) + ")");
}

// One typed option call, bound twice: by enumerator and by name.
template <typename Fn>
void defOption(py::class_<Device, DevicePtr>& cls, const char* name, Fn fn, const char* doc) {
  // Defines the enumerator overload first and the string overload second. pybind11 tries them in
  // this order, and a str falls through to the second. Both end in the same `fn`, so an option
  // behaves alike whichever way it is named; the docstring is attached once.
  cls.def(name, fn, py::arg("option"), doc);
  cls.def(
      name,
      [fn](Device& device, const std::string& option) {
        // The name is resolved while the GIL is still held, since `fn` releases it only inside its
        // own body. `fn` is captured by value because it is called long after defOption has
        // returned.
        return fn(device, optionFromName(option));
      },
      py::arg("option"));
}

// Value is given explicitly at each use and decides what Python may pass. pybind11 rejects an
// integer that does not fit: with uint16_t, 70000 exceeds 65535 and raises TypeError before the
// device is asked for anything.
template <typename Value, typename Fn>
void defOptionWithValue(py::class_<Device, DevicePtr>& cls, const char* name, Fn fn,
                        const char* doc) {
  cls.def(name, fn, py::arg("option"), py::arg("value"), doc);
  cls.def(
      name,
      [fn](Device& device, const std::string& option, Value value) {
        fn(device, optionFromName(option), value);
      },
      py::arg("option"), py::arg("value"));
}

}  // namespace

// Binds Device in several steps on one class object: first streaming and frames, then the typed
// options through the two helpers, then the raw ones and the statistics. FrameIterator is
// registered after the methods that return it; this works because pybind11 looks the type up when
// such a method is called, not when it is defined.
void bindDevice(py::module_& m) {
  py::class_<Device, DevicePtr> device(
      m, "Device",
      "The handle of one lidar. Create it with DeviceFactory.create. Releasing the last\n"
      "reference stops the stream and tears the connection down (safe while streaming).\n\n"
      "Callbacks run on the device's transport thread with the GIL held, one at a time;\n"
      "an exception raised in one is logged and does not stop the stream. A callback\n"
      "must not perform an option call on its own device, nor call wait_for_frame on it.");

  device
      .def_property_readonly("info", &Device::getInfo, GilFree(),
                             "Identity read when the device was created.")
      .def_property_readonly("name", &Device::getName)
      .def_property_readonly("type", &Device::getType)
      .def("is_network_reachable", &Device::isNetworkReachable,
           "The heartbeat's verdict; False for devices without heartbeat.")
      .def(
          "start",
          [](Device& self, const py::object& callback, std::optional<double> frequency,
             std::shared_ptr<StreamConfig> streams) {
            // Comes first, so a refused call changes nothing: no stream is set up and no callback
            // is replaced.
            refuseInsideOwnCallback(self, "start");
            // With no argument at all, the library's plain start() is used, which is given neither
            // streams nor a callback. As soon as one argument is present, the path below runs and
            // the callback, even None, is handed over too.
            if (callback.is_none() && !frequency && !streams) {
              int status = 0;
              {
                // Python callbacks run on the transport thread, which also delivers the lidar's
                // answer. If this thread kept the GIL while it waited, a callback in progress
                // could not finish and the answer could not get through.
                py::gil_scoped_release release;
                status = self.start();
              }
              check(status, "start");
              return;
            }
            // Builds the stream list from the simpler arguments: a callback alone gives an empty
            // list, and a frequency of 20 gives the scan stream at 20 Hz. A StreamConfig passed by
            // the caller takes precedence; `frequency` is read only when there is none.
            if (!streams) {
              streams = std::make_shared<StreamConfig>();
              if (frequency) {
                requireSupportedScanFrequency(self.getType(), *frequency);
                streams->enableStream(LidarStreamType::SCAN, *frequency);
              }
            } else if (self.getType() == LidarType::SINGLE_LINE &&
                       streams->isStreamEnabled(LidarStreamType::SCAN)) {
              // A caller's own StreamConfig gets the same frequency check, but only for a
              // single-line device and only when it contains the scan stream. Reading the
              // frequency without that test would give 0.0 for a stream that is not enabled.
              requireSupportedScanFrequency(self.getType(),
                                            streams->getStreamFrequency(LidarStreamType::SCAN));
            }
            // Wrapped in two layers while the GIL is held: the inner one turns the Python callable
            // into a C++ function, the outer one marks the device. `wrapped` is declared outside
            // the block below, so this local copy is also destroyed with the GIL held.
            auto wrapped = markedAsOwnCallback(
                self, wrapCallback<std::shared_ptr<Frame>>(callback, "Python frame callback"));
            int status = 0;
            {
              py::gil_scoped_release release;
              status = self.start(streams, wrapped);
            }
            check(status, "start");
          },
          py::arg("callback") = py::none(), py::arg("frequency") = py::none(),
          py::arg("streams") = nullptr,
          "Switches streaming on. With a callback, a frequency (scan stream, Hz) or a\n"
          "StreamConfig: installs the callback as the start callback (None clears it),\n"
          "sets the scan speed from the first accepted stream frequency, then starts.\n"
          "A single-line lidar streams at 15, 20, 25 or 30 Hz; any other scan frequency\n"
          "raises ValueError (listing these) before anything is sent. The callback gets\n"
          "every frame before the observers. RuntimeError on failure, and at once inside\n"
          "the device's own frame callback or observer.")
      .def(
          "stop",
          [](Device& self) {
            refuseInsideOwnCallback(self, "stop");
            int status = 0;
            {
              // stop() returns only when no frame callback is running any more, and a running
              // Python callback needs the GIL to finish. Holding it here would make the two wait
              // for each other.
              py::gil_scoped_release release;
              status = self.stop();
            }
            check(status, "stop");
          },
          "Switches streaming off; once it returns no frame callback runs until the next "
          "start. RuntimeError on failure, and at once inside the device's own frame\n"
          "callback or observer, where no answer could arrive.")
      .def(
          "register_frame_observer",
          [](Device& self, uint32_t id, const py::function& callback) {
            // Observers get the same mark as the start callback, so start() and stop() on their
            // own device are refused inside them too.
            auto wrapped = markedAsOwnCallback(
                self, wrapCallback<std::shared_ptr<Frame>>(callback, "Python frame observer"));
            // Declared after `wrapped`, hence destroyed before it: the GIL is back by the time the
            // local function object goes.
            py::gil_scoped_release release;
            self.registerFrameObserver(id, wrapped);
          },
          py::arg("id"), py::arg("callback"),
          "Calls callback(frame) for every frame after the start callback, in ascending id\n"
          "order; an existing id is replaced.")
      .def("unregister_frame_observer", &Device::unregisterFrameObserver, py::arg("id"), GilFree(),
           "Once it returns, the observer is not running and will not run again.")
      .def(
          "wait_for_frame",
          [](const Device& self, double timeout) {
            return frameOrNone(waitForFrame(self, toMillis(timeout)));
          },
          py::arg("timeout") = 1.0,
          "The oldest queued frame (at most 10 are kept), waiting up to `timeout` seconds;\n"
          "None when none comes in time. Signal handlers run while it waits (Ctrl-C ends it\n"
          "with KeyboardInterrupt).")
      .def(
          "frames",
          [](const DevicePtr& self, double timeout, std::optional<size_t> count) {
            // Takes the shared_ptr, not a reference, because the iterator has to own a share of
            // the device. The timeout is converted here, once, so a bad value raises at the call
            // of frames() and not at the first step of the loop.
            return FrameIterator(self, toMillis(timeout), count);
          },
          py::arg("timeout") = 1.0, py::arg("count") = py::none(),
          "Iterates queued frames until a wait of `timeout` seconds finds none, or `count`\n"
          "frames have come.")
      .def(
          "__iter__", [](const DevicePtr& self) { return FrameIterator(self, toMillis(1.0), {}); },
          "Iterates frames until none comes for a second.")
      .def("__enter__", [](const DevicePtr& self) { return self; })
      .def(
          "__exit__",
          [](Device& self, const py::args&) {
            // The status of stop() is not turned into an exception here, unlike in the bound
            // stop(), so it cannot take the place of an error from the with block. The lambda
            // returns nothing, which Python sees as None, and such an error therefore goes on to
            // the caller.
            py::gil_scoped_release release;
            self.stop();
          },
          "Stops streaming.")
      .def(
          "is_option_supported",
          [](const Device& self, LidarOption option, std::optional<LidarOptionPermission> p) {
            // The library has one overload with a permission and one without. None selects the
            // second, so it is not the same as passing some default permission.
            return p ? self.isOptionSupported(option, *p) : self.isOptionSupported(option);
          },
          py::arg("option"), py::arg("permission") = py::none())
      .def(
          "is_option_supported",
          [](const Device& self, const std::string& option,
             std::optional<LidarOptionPermission> p) {
            const LidarOption o = optionFromName(option);
            return p ? self.isOptionSupported(o, *p) : self.isOptionSupported(o);
          },
          py::arg("option"), py::arg("permission") = py::none())
      .def("is_stream_supported", &Device::isStreamSupported, py::arg("stream"));

  // The typed getters return the value itself, so there is no status to check; a failure arrives
  // as a C++ exception. Unwinding destroys `release` first, so the GIL is held again when pybind11
  // turns the exception into a Python one.
  defOption(
      device, "get_int_option",
      [](Device& self, LidarOption option) {
        py::gil_scoped_release release;
        return self.getIntOption(option);
      },
      "Reads an integer option; RuntimeError when unsupported or the exchange fails.");
  defOption(
      device, "get_uint16_option",
      [](Device& self, LidarOption option) {
        py::gil_scoped_release release;
        return self.getUint16Option(option);
      },
      "Reads a 16-bit option.");
  defOption(
      device, "get_bool_option",
      [](Device& self, LidarOption option) {
        py::gil_scoped_release release;
        return self.getBoolOption(option);
      },
      "Reads a boolean option.");
  defOption(
      device, "get_float_option",
      [](Device& self, LidarOption option) {
        py::gil_scoped_release release;
        return self.getFloatOption(option);
      },
      "Reads a float option.");

  // The setters report by status, unlike the getters. Each one keeps the status outside the
  // GIL-free block and checks it afterwards; the error text is put together only there, with the
  // option's name in it.
  defOptionWithValue<uint32_t>(
      device, "set_uint_option",
      [](Device& self, LidarOption option, uint32_t value) {
        int status = 0;
        {
          py::gil_scoped_release release;
          status = self.setUIntOption(option, value);
        }
        check(status, "set_uint_option(" + nameOf(option) + ")");
      },
      "Writes an unsigned 32-bit option; RuntimeError when unsupported or it fails.");
  defOptionWithValue<uint16_t>(
      device, "set_uint16_option",
      [](Device& self, LidarOption option, uint16_t value) {
        int status = 0;
        {
          py::gil_scoped_release release;
          status = self.setUint16Option(option, value);
        }
        check(status, "set_uint16_option(" + nameOf(option) + ")");
      },
      "Writes an unsigned 16-bit option.");
  defOptionWithValue<bool>(
      device, "set_bool_option",
      [](Device& self, LidarOption option, bool value) {
        int status = 0;
        {
          py::gil_scoped_release release;
          status = self.setBoolOption(option, value);
        }
        check(status, "set_bool_option(" + nameOf(option) + ")");
      },
      "Writes a boolean option.");
  // A Python float has 64 bits and is narrowed to 32 on the way in. A value such as 0.1 is
  // therefore sent as the nearest 32-bit float, and reading it back need not compare equal to 0.1.
  defOptionWithValue<float>(
      device, "set_float_option",
      [](Device& self, LidarOption option, float value) {
        int status = 0;
        {
          py::gil_scoped_release release;
          status = self.setFloatOption(option, value);
        }
        check(status, "set_float_option(" + nameOf(option) + ")");
      },
      "Writes a float option.");

  device
      .def(
          "get_option",
          [](Device& self, LidarOption option, size_t size) { return readRaw(self, option, size); },
          py::arg("option"), py::arg("size") = 64,
          "Raw read: the reply's bytes (wire order), at most `size`.")
      .def(
          "get_option",
          [](Device& self, const std::string& option, size_t size) {
            return readRaw(self, optionFromName(option), size);
          },
          py::arg("option"), py::arg("size") = 64)
      .def(
          "set_option",
          [](Device& self, LidarOption option, const py::bytes& data) {
            writeRaw(self, option, data);
          },
          py::arg("option"), py::arg("data"), "Raw write of `data` as it is (wire order).")
      .def(
          "set_option",
          [](Device& self, const std::string& option, const py::bytes& data) {
            writeRaw(self, optionFromName(option), data);
          },
          py::arg("option"), py::arg("data"))
      .def(
          "get_option_by_code",
          [](Device& self, uint16_t code, size_t size) {
            // Follows readRaw step by step, including the cut to the smaller length, but hands the
            // numeric code to the device. With no option name to show, the error text carries the
            // code in decimal.
            std::vector<uint8_t> buffer(size);
            size_t length = 0;
            int status = 0;
            {
              py::gil_scoped_release release;
              status = self.getOption(code, buffer.data(), buffer.size(), &length);
            }
            check(status, "get_option_by_code(" + std::to_string(code) + ")");
            return py::bytes(reinterpret_cast<const char*>(buffer.data()), std::min(length, size));
          },
          py::arg("code"), py::arg("size") = 64,
          "Raw read by command code, without the option map or the capabilities.")
      .def(
          "set_option_by_code",
          [](Device& self, uint16_t code, const py::bytes& data) {
            // Copies the Python bytes while the GIL is held; the device then reads only this copy.
            // The size comes from the string object, so zero bytes in the data are sent like any
            // others.
            const std::string bytes = data;
            int status = 0;
            {
              py::gil_scoped_release release;
              status = self.setOption(code, bytes.data(), bytes.size());
            }
            check(status, "set_option_by_code(" + std::to_string(code) + ")");
          },
          py::arg("code"), py::arg("data"))
      .def("__repr__",
           [](const Device& self) { return "<tavi_lidar.Device '" + self.getName() + "'>"; });

  bindStatistics(m, device);

  // Has no constructor for Python; objects come from frames() and from iterating a device.
  // __iter__ returns the iterator itself, so a second loop over it goes on with the remaining
  // count instead of starting over.
  py::class_<FrameIterator>(m, "FrameIterator", "Frames of a device, as they come.")
      .def("__iter__", [](FrameIterator& self) -> FrameIterator& { return self; })
      .def("__next__", &FrameIterator::next);

  // Offers two overloads of create, told apart by the first argument: a DeviceConfig or the path
  // of a TOML file. `probe` is keyword-only in both.
  py::class_<DeviceFactory>(m, "DeviceFactory", "Builds devices.")
      .def_static(
          "create",
          [](std::shared_ptr<DeviceConfig> config, bool probe) {
            DevicePtr built;
            {
              py::gil_scoped_release release;
              // Python may pass None, which arrives as a null pointer. It has to be tested before
              // it is dereferenced for the probe; a null configuration goes straight to the
              // factory.
              if (probe && config) {
                // Runs before the factory, so a lidar that does not answer raises here, before any
                // identity read has to time out. The exception leaves the block, which takes the
                // GIL back, and `built` stays empty.
                requireAnswer(*config);
              }
              // The configuration is moved only now, after its last use by the probe; moving it
              // earlier would leave a null pointer to dereference.
              built = DeviceFactory::create(std::move(config));
            }
            return releasingGil(std::move(built));
          },
          py::arg("config"), py::kw_only(), py::arg("probe") = true,
          "Builds and connects a device. First sends one connection handshake to the\n"
          "lidar's command port and waits up to 3 s for an answer: RuntimeError naming\n"
          "the address when none comes (a refused port fails at once). probe=False\n"
          "skips that check and keeps the library's own rule: a lidar that does not\n"
          "answer gives, after every identity read has timed out, a device with an\n"
          "empty identity. ValueError for a configuration without network settings or\n"
          "with an address that is not IPv4, RuntimeError when the device cannot be\n"
          "built.")
      .def_static(
          "create",
          [](const std::string& path, bool probe) {
            // Applied first and with the GIL held, before the file is read again as a device
            // configuration and before the probe and the factory run.
            applyFileLogging(path);
            DevicePtr built;
            {
              py::gil_scoped_release release;
              // The file is loaded inside the GIL-free block, so other Python threads run
              // meanwhile. make_shared never returns null, which is why the probe below needs no
              // test of the pointer, unlike in the overload above.
              auto config = std::make_shared<DeviceConfig>(path);
              if (probe) {
                requireAnswer(*config);
              }
              built = DeviceFactory::create(std::move(config));
            }
            return releasingGil(std::move(built));
          },
          py::arg("config_path"), py::kw_only(), py::arg("probe") = true,
          "The same from a TOML configuration file.");
}

}  // namespace tavi_lidar::python
