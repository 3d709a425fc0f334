/*
 * Creates or extends an HDF5 file by one data set per call, so repeated calls on one path build up
 * a file. The handles are made in dependency order (file, space, type, link properties, data set),
 * and the values are converted to the stored type just before the write.
 */
#include "H5TestFiles.h"

#include <filesystem>
#include <hdf5.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

namespace {

// h5Check refuses a negative HDF5 return value.
template <class T>
T h5Check(T value, const char* what)
{
  // HDF5 reports failure as a negative number for both identifiers and status codes, so one
  // template serves both and passes good values through.
  if (value < 0)
    throw std::runtime_error(std::string("writeH5DataSet - ") + what + " failed");
  return value;
}

} // namespace

void writeH5DataSet(const std::string& path, const std::string& name, const std::vector<uint64_t>& extents, H5Kind kind,
                    const std::vector<double>& values, bool write)
{
  const hid_t file = std::filesystem::exists(path)
                         ? h5Check(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "open")
                         : h5Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "create");
  const std::vector<hsize_t> dims(extents.begin(), extents.end());
  // A scalar space holds one element, so a write with empty extents reads one value.
  const hid_t space = extents.empty()
                          ? h5Check(H5Screate(H5S_SCALAR), "scalar space")
                          : h5Check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), "space");
  // The predefined types belong to the library; the string type is a copy, which is why it alone
  // is closed below.
  hid_t type = H5T_NATIVE_DOUBLE;
  if (kind == H5Kind::FLOAT32)
    type = H5T_NATIVE_FLOAT;
  else if (kind == H5Kind::INT32)
    type = H5T_NATIVE_INT;
  else if (kind == H5Kind::STRING) {
    type = h5Check(H5Tcopy(H5T_C_S1), "string type");
    H5Tset_size(type, H5T_VARIABLE);
  }
  const hid_t links = h5Check(H5Pcreate(H5P_LINK_CREATE), "link properties");
  H5Pset_create_intermediate_group(links, 1);
  const hid_t dataSet =
      h5Check(H5Dcreate2(file, name.c_str(), type, space, links, H5P_DEFAULT, H5P_DEFAULT), "data set");
  // HDF5 reads as many elements as the space holds: extents {2, 3} need six values.
  if (write) {
    if (kind == H5Kind::FLOAT32) {
      const std::vector<float> v(values.begin(), values.end());
      h5Check(H5Dwrite(dataSet, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "write");
    } else if (kind == H5Kind::INT32) {
      // The cast drops the fraction, so 2.7 is stored as 2.
      std::vector<int> v;
      for (double x : values)
        v.push_back(static_cast<int>(x));
      h5Check(H5Dwrite(dataSet, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "write");
    } else if (kind == H5Kind::STRING) {
      std::vector<std::string> texts;
      for (double x : values)
        texts.push_back(std::to_string(x));
      // Variable-length strings are written from an array of char pointers. They are taken once
      // texts is complete, because its growth could move the strings.
      std::vector<const char*> v;
      for (const std::string& t : texts)
        v.push_back(t.c_str());
      h5Check(H5Dwrite(dataSet, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "write");
    } else {
      h5Check(H5Dwrite(dataSet, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), "write");
    }
  }
  H5Dclose(dataSet);
  H5Pclose(links);
  if (kind == H5Kind::STRING)
    H5Tclose(type);
  H5Sclose(space);
  H5Fclose(file);
}

} // namespace orvane::test
