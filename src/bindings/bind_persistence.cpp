// Python bindings of the persistence bases and the storages.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/BytesOutputStream.h"
#include "bindings/PythonBackedStorage.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"

#include <memory>

namespace orvane::bindings {

// Gives Python three ways to keep objects: in a bytes buffer, in a file, or in a storage that
// holds named buffers. SaveableBasic supplies the buffer pair, and Saveable builds on it with
// files and attached storages, so bindSaveableBasic has to run before bindSaveable. The storage
// side is registered in two steps: bindStorageClass creates Storage without methods, and
// bindStorages later adds save and load and the two concrete storages. Those inherit both methods
// from Storage, whether the data ends up in a folder or in a Python handler.
void bindSaveableBasic(py::module_& m)
{
  // Printable has to be registered before this class, since it is named as the base. Derived
  // classes such as Saveable repeat the shared_ptr holder, because pybind11 does not accept a
  // different kind of holder along one inheritance chain.
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(m, "SaveableBasic")
      .def(
          "save_to_buffer",
          [](const SaveableBasic& obj) {
            // The stream is local to the call, so each save starts from an empty buffer. take
            // comes last because it hands over what save has written, and if save throws, the
            // partial content goes away with the stream.
            BytesOutputStream out;
            obj.save(out);
            return out.take();
          },
          R"doc(
        Saves this Saveable object into a buffer. The object is written straight into the
        buffer, so saving needs little memory besides the object and the buffer.

        :return: a memory buffer containing the saved object.
        :raises RuntimeError: "<class>: out of memory while saving; ..." when memory runs out.
        )doc")
      .def(
          "load_from_buffer",
          [](py::object self, const py::bytes& buf) {
            // self arrives as a Python object because the error messages need its Python type,
            // which a C++ reference would not give. The cast yields a reference to the same C++
            // object, not a copy, so the load fills the object the caller holds. For a class
            // derived in Python, the name is that of the derived class.
            auto& obj = self.cast<SaveableBasic&>();
            // A plain form names no class: the message names the object's Python class.
            const auto name = py::str(py::type::of(self).attr("__name__")).cast<std::string>();
            // The reading step is passed as a callback: the helper provides the stream over buf,
            // and the lambda only says which object reads from it. The class name goes along for
            // the error texts.
            loadWholeBuffer(
                buf, [&](std::istream& in) { obj.load(in); }, name);
          },
          py::arg("buf"), R"doc(
        Loads this Saveable object from a buffer.

        :param buf: a memory buffer to load the object from.
        :raises RuntimeError: for a saved object (a Saveable), "<class>: the saved form is damaged
            (...)" when any byte differs from what was saved (its check value is checked before
            any byte is used), "<class>: the saved form has no check value: ..." for a form saved
            by an earlier release, "<class>: the saved form is damaged (<n> bytes follow its end,
            ...)" for a buffer with bytes after its saved object (a buffer holds one), and the
            errors of its header and fields.
        )doc");
}

// Has to run after bindSaveableBasic, which registers the base class. It adds what the buffer pair
// lacks: file access by name, and attachment to a storage for objects that are read or written
// piece by piece.
void bindSaveable(py::module_& m)
{
  // load_from_file needs py::overload_cast because loadFromFile is overloaded in C++ and its bare
  // name would be ambiguous. For output through a storage the order of calls matters:
  // attach_output_storage comes first, since it writes the header, then the work on the object,
  // and flush_to_storage once at the end, or the remaining data does not reach the storage.
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
      .def("get_class_name", &Saveable::getClassNameImpl, R"doc(
        Returns the class name of the Saveable object.
        )doc")
      .def("save_to_file", &Saveable::saveToFile, py::arg("file_name"), R"doc(
        Saves this Saveable object to a file in binary form.

        :param file_name: File to write to.
        :type file_name: string
        :return: the number of bytes written.
        )doc")
      .def("load_from_file", py::overload_cast<const std::string&>(&Saveable::loadFromFile), py::arg("file_name"),
           R"doc(
        Loads this Saveable object from a file saved by save_to_file().

        :param file_name: File to load from.
        :type file_name: string
        :return: the number of bytes read.
        :raises RuntimeError: "Failed to open file <name>: <reason>" for a file that is missing or
            no regular file; "Failed to read file <name>: <reason>" for a failing read or a file
            without a fixed size (such as one of /proc); "<name>: the file is empty" or "<name>:
            the file ends after <n> bytes, where reading needs at least <m>" for a truncated file;
            "<name>: " and what was found and what was expected for a header of another kind,
            version, class or context ("<class>: Input file is corrupt, or not an Orvane file.
            First 4 bytes are ..."); "<name>: <class>: the saved form is damaged (...)" when any
            byte differs from what was saved, checked before any byte is used, or "(<n> bytes follow
            its end, where a file holds one saved object) ..." for a file with bytes after its saved
            object, refused before any byte is used. Nothing is printed.
        )doc")
      .def("attach_input_storage", &Saveable::attachInputStorage, py::arg("storage"), R"doc(
        Attaches an input Storage to this object.
        It immediately looks for a header inside the storage and verifies it.

        :param storage: The storage to load from.
        :type storage: Storage
        )doc")
      .def("attach_output_storage", &Saveable::attachOutputStorage, py::arg("storage"), R"doc(
        Attaches an output Storage to this object.
        It immediately writes a header to the storage.

        :param storage: The storage to save into.
        :type storage: Storage
        )doc")
      .def("flush_to_storage", &Saveable::flushToStorage, R"doc(
        For object that is attached to an output storage, flushes some
        remaining data into the storage. This call is needed when finishing
        with the object to finalize its storing. It should be called once.
        )doc");
}

using StorageClass = py::class_<Storage, std::shared_ptr<Storage>>;

// Split from bindStorages so that the type can exist before its methods do. Bindings that run in
// between can already show Storage by its Python name in their signatures, and the types that save
// and load refer to can be registered before those methods are added.
void bindStorageClass(py::module_& m)
{
  // No constructor is defined, so Python code can hold a Storage but cannot create one; it creates
  // one of the concrete storages instead.
  StorageClass(m, "Storage", "An abstract class that allows saving Savable objects to storage");
}

// Must run after bindStorageClass on the same module, since it looks the class up by name and
// raises AttributeError when Storage is absent.
void bindStorages(py::module_& m)
{
  // Wraps the existing class object so that methods can be added to it; a second py::class_ for
  // Storage would throw because the type is already registered. reinterpret_borrow checks nothing,
  // so the template arguments must equal those used at registration, and the shared alias
  // StorageClass keeps them equal.
  py::reinterpret_borrow<StorageClass>(m.attr("Storage"))
      .def("save", &Storage::save, R"doc(
        Saves a Saveable object into a buffer

        :param sav: Savable object
        :param name: Buffer name in the storage
        )doc")
      .def("load", &Storage::load, R"doc(
        Loads a Saveable object from a buffer

        :param context: Context object
        :param name: Buffer name in the storage
        :return: the loaded object.
        )doc");

  // create is received as a plain Python object because a bool parameter would let pybind11 accept
  // any object with a truth value, such as 0.5. The lambda sorts the accepted types itself, and
  // all refusals happen before a FileStorage is constructed.
  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(m, "FileStorage",
                                                                 "A file system implementation of Storage")
      // create is a flag that also takes an int (non-zero is true), never a float.
      .def(py::init([](const std::string& rootPath, const py::object& create) {
             // numpy.bool_ is neither a subclass of Python's bool nor an integer type, so a value
             // such as numpy.bool_(True) needs its own test. The test for a Python bool stands
             // first, which spares the import of numpy in the usual case, including the default
             // False.
             if (PyBool_Check(create.ptr()) || py::isinstance(create, py::module_::import("numpy").attr("bool_")))
               return std::make_shared<FileStorage>(rootPath, create.cast<bool>());
             // Reached only by values that are not booleans. A float such as 1.0 ends here with a
             // TypeError that describes the value, and no folder has been touched yet.
             if (!isIntegerObject(create))
               throw py::type_error("FileStorage(): create is " + describeValue(create) +
                                    "; give a bool (True or False) or an int (non-zero is true)");
             // Uses Python's own truth test and not a conversion to a C++ integer, so the size of
             // the number does not matter: 0 gives false, while 2, -3 and 2**100 give true.
             return std::make_shared<FileStorage>(rootPath, PyObject_IsTrue(create.ptr()) == 1);
           }),
           py::arg("root_path"), py::arg("create") = false, R"doc(
        Construct a new FileStorage object.

        :param root_path: The folder where the data is stored. With create, it must have 3 or
                          more characters after its first '/' (3 or more in all when it has
                          none): "fs" and "./ab" are refused, "abc", "./abc" and "/tmp/x" are
                          accepted.
        :type root_path: string
        :param create: When true, this folder is created if it does not exist. An existing
                       folder is emptied only when it is empty or was made by a FileStorage
                       (it holds the FileStorage marker file and regular files only); any other
                       existing path raises ValueError and is left untouched. When false,
                       ValueError is raised if the folder does not exist.
        :type create: bool
        :raises ValueError: for the cases above and for a path too short with create
                            ("Cannot create a clean directory fs with 2 characters, name must
                            contain at least 3 characters: ...").
        :raises RuntimeError: when the folder cannot be made or opened.
        )doc");

  // The lambda hands the handler on without testing it for the three methods. No argument name is
  // registered, so the handler is given by position, as in PythonBackedStorage(handler). Python
  // code then uses the object like any other storage, through the save and load inherited from
  // Storage.
  py::class_<PythonBackedStorage, Storage, std::shared_ptr<PythonBackedStorage>>(
      m, "PythonBackedStorage", "A class that allows hooking Python code to handle load and save")
      .def(py::init([](const py::object& handler) { return std::make_shared<PythonBackedStorage>(handler); }),
           R"doc(
        Constructs a new PythonBackedStorage using a handler object.  The
        handler may be of any class, but must implement the following methods::

            def get_buffer_for_read(self, name: str) -> bytes:
                # Called when reading a buffer from the storage; should return
                # the content of the buffer.

            def on_buffer_write_open(self, name: str):
                # Called when starting to write a buffer to the storage.

            def on_buffer_write_close(self, name: str, data: bytes):
                # Called when done writing a buffer to the storage (data is the
                # entire content of the buffer).

        :param handler: The handler object
        :type handler: any (but must implement the above methods)
        )doc");
}

} // namespace orvane::bindings
