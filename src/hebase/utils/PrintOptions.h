#pragma once

namespace orvane {

/// PrintOptions holds the process-wide settings of debug printing.
/// There is one instance, reached with getPrintOptions(); changes affect every later print.
struct PrintOptions
{
  /// How many elements from the beginning of an array are printed.
  int numPrintedElements = 4;
  /// How many additional elements from the end of an array are printed.
  int numPrintedLastElements = 1;
  /// When false, the imaginary part of complex numbers is not printed.
  bool printComplexNumbers = true;
  /// When true, numbers use the general format; when false, fixed notation.
  bool useScientificNotation = true;
  /// Precision of printed floating-point numbers.
  int precision = 3;
  /// Width of one element in printed tables of numbers.
  int tableCellWidth = 5;
  /// When not 1, some ciphertext prints also show the values multiplied by it.
  double factor = 1.0;
  /// When true, some ciphertext prints also show the ciphertext itself.
  bool printEncryptedContent = false;
  /// When true, tile-tensor prints add a demonstration of the tiles.
  bool ttDemoTiles = false;
  /// When true, array prints put each element's index and ":" before it.
  bool printIndexes = false;
};

/// Returns the one process-wide PrintOptions instance.
PrintOptions& getPrintOptions();

} // namespace orvane
