#pragma once

namespace orvane {

class AbstractPlaintext;
class DoubleTensor;
class ComplexTensor;
class TTShape;

/// CircuitValuesIdSource is what the tile-tensor layer asks of a circuit-recording context (a
/// context whose isCircuit trait is set): the values ids under which lazily encoded plaintext
/// tile tensors register their raw values. The recording context (circuit/recording) implements
/// it; PTileTensor reaches it by a dynamic cast of its context, so the tile-tensor layer does not
/// depend on the circuit engine.
class CircuitValuesIdSource
{
public:
  virtual ~CircuitValuesIdSource() = default;

  /// Returns a new values id: one atomic increment of the recording's counter (safe from
  /// parallel loops).
  virtual int takeValuesId() const = 0;

protected:
  CircuitValuesIdSource() = default;
  CircuitValuesIdSource(const CircuitValuesIdSource&) = default;
  CircuitValuesIdSource& operator=(const CircuitValuesIdSource&) = default;
};

/// CircuitTileRecorder is what the tile encoder asks of the backend encoder of a
/// circuit-recording context when tiles are recorded as cuts of their whole tensor (the internal
/// switch circuitEncodeWithMTile): to record one tile of a tensor by its values id instead of its
/// slot values. The recording encoder (circuit/recording) implements it; TTEncoder reaches it by
/// a dynamic cast of the backend encoder.
class CircuitTileRecorder
{
public:
  virtual ~CircuitTileRecorder() = default;

  /// Registers tensor with shape under tensorId (once per id) and makes pt stand for tile
  /// tileFlatIndex of it, encoded at chainIndex.
  /// @throws std::bad_cast when pt is not a recording plaintext.
  virtual void encodeWithMTile(AbstractPlaintext& pt, int tensorId, const DoubleTensor& tensor, const TTShape& shape,
                               int tileFlatIndex, int chainIndex) const = 0;
  virtual void encodeWithMTile(AbstractPlaintext& pt, int tensorId, const ComplexTensor& tensor, const TTShape& shape,
                               int tileFlatIndex, int chainIndex) const = 0;

protected:
  CircuitTileRecorder() = default;
  CircuitTileRecorder(const CircuitTileRecorder&) = default;
  CircuitTileRecorder& operator=(const CircuitTileRecorder&) = default;
};

} // namespace orvane
