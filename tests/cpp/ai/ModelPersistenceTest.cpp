/*
 * Checks that HE models, their input and output encoders and encrypted data can be saved, loaded
 * and used again, and that damaged, truncated or mismatched forms are refused. Most tests encode
 * the small linear model of persistenceContent, turn it into bytes with savedBytes, and load these
 * either as they are or after an edit. To carry an edit past the check value, a test takes the
 * content out with savedContent, changes it and seals it again with sealedForm. Successful loads
 * are judged mainly by predictions from persistedPredict, refused ones by the error text and the
 * state left in the target.
 */
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/model/ModelLoaders.h"
#include "ckks/Serialization.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/EncryptedData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {
// The fix that follows the refusal of a second initialisation of an HeModel.
const std::string PERSISTENCE_ALREADY_INITIALISED_FIX =
    ": a model is initialised once, by encode, encode_encrypt or a load; "
    "to initialise another, use a new HeModel (PlainModel.get_empty_he_model)";
} // namespace

namespace orvane::test {
namespace {

TestLinearContent persistenceContent()
{
  TestLinearContent content;
  content.weights = {0.5, 1.5, -2.0, 0.25};
  content.bias = -0.75;
  return content;
}

// The outputs of the model for samples, through a fresh encoder of the model.
DoubleTensor persistedPredict(const HeModel& model, const DoubleTensor& x)
{
  // The encoder is built from the given model and the data live in that model's context, so a
  // loaded model is exercised on its own, with nothing borrowed from the one that was saved.
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(model.getHeContext());
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x)});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, inputs);
  return *encoder.decryptDecodeOutput(outputs);
}

std::string savedBytes(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// Overwrites the 8 bytes at offset with value.
std::string withCountAt(std::string bytes, std::size_t offset, uint64_t value)
{
  // The value goes through the same writer as the saved forms, so its byte order matches. The
  // replacement has the same length, so later offsets stay valid. Writing the value that is
  // already there returns equal bytes, which callers use to prove that an offset is right.
  std::ostringstream patch;
  BinIoUtils::writeUint64(patch, value);
  bytes.replace(offset, 8, patch.str());
  return bytes;
}

TEST(ModelPersistenceTest, ModelRoundTripPredictsAsTheOriginal)
{
  // Weights take a different path into the model in each mode, encode or encodeEncrypt, and the
  // loaded model must report the same mode through getIsEncryptedMode.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted weights" : "plaintext weights");
    const auto he = testMockup(16);
    const auto plain = makeTestLinearPlain(persistenceContent());
    TestLinearHe model(*he);
    const HeProfile profile = testProfile(*he, 4, 4, "Default", encrypted);
    if (encrypted)
      model.encodeEncrypt(*plain, profile);
    else
      model.encode(*plain, profile);
    const std::string bytes = savedBytes(model);

    std::istringstream in(bytes);
    // loadHeModel is given no class to build; it has to find TestLinear from the saved bytes,
    // which the class name check below confirms.
    const std::shared_ptr<HeModel> loaded = loadHeModel(*he, in);
    EXPECT_EQ(loaded->getClassNameImpl(), "TestLinear");
    EXPECT_TRUE(loaded->isInitialized());
    EXPECT_EQ(loaded->getProfile().toString(), model.getProfile().toString());
    EXPECT_EQ(loaded->getMode().name, "Default");
    EXPECT_EQ(loaded->getIsEncryptedMode(), encrypted);
    ASSERT_EQ(loaded->getInputsHeTensorMetadata().size(), 1u);
    EXPECT_EQ(loaded->getInputsHeTensorMetadata()[0].ttShape, model.getInputsHeTensorMetadata()[0].ttShape);
    EXPECT_EQ(loaded->getInputsHeTensorMetadata()[0].chainIndex, model.getInputsHeTensorMetadata()[0].chainIndex);
    EXPECT_EQ(loaded->getInputsPlainTensorMetadata(), model.getInputsPlainTensorMetadata());
    // The load must stop exactly at the end of the form: reading less would leave bytes that a
    // following object in the same stream would trip over.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
    // The saved form of the loaded model is the same.
    EXPECT_EQ(savedBytes(*loaded), bytes);

    const DoubleTensor x = testSamples(7, 4);
    // The predictions are compared exactly, without a tolerance, so a scale or weight altered by
    // the round trip would show.
    EXPECT_EQ(persistedPredict(*loaded, x).getFlattened(), persistedPredict(model, x).getFlattened());
  }
}

TEST(ModelPersistenceTest, FileFormsAndEncryptedData)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  // The process id in the name keeps test processes that run at the same time from sharing a
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_model_persistence_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string modelFile = (dir / "model.bin").string();
  const std::string encoderFile = (dir / "encoder.bin").string();
  const std::string dataFile = (dir / "data.bin").string();
  model.saveToFile(modelFile);
  const ModelIoEncoder encoder(model);
  encoder.saveToFile(encoderFile);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {std::make_shared<DoubleTensor>(testSamples(5, 4))});
  data.saveToFile(dataFile);

  EXPECT_TRUE(loadHeModelFromFile(*he, modelFile)->isInitialized());
  EXPECT_EQ(loadIoEncoderFromFile(*he, encoderFile)->getInputChainIndexes(), encoder.getInputChainIndexes());
  // The five samples do not fit into one batch of four, so the data hold two: four samples and
  // then one.
  EXPECT_EQ(model.loadEncryptedDataFromFile(dataFile)->getNumBatches(), 2u);
  // An object of another class is refused naming the file, as every other failure of a file load.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadHeModelFromFile(*he, dataFile); }),
            dataFile + ": File holds saved encrypted data (EncryptedData), not a model: load the "
                       "data with EncryptedData(context).load_from_file(file_name), or load_encrypted_data(context, "
                       "buffer) for the bytes that save_to_buffer wrote.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadIoEncoderFromFile(*he, modelFile); }),
            modelFile + ": File holds a saved object of type TestLinear, not a model encoder (ModelIoEncoder): load it "
                        "with the class or loader that saved it.");
  std::filesystem::remove_all(dir);
}

// A saved object cut short in its file: nothing, its header alone, in the middle, one byte short.
// Every loader of a saved object from a file refuses it naming the file, its size and the size the
// read needed (before: "basic_ios::clear: iostream error", naming neither).
TEST(ModelPersistenceTest, TruncatedFilesNameTheFileAndTheSizes)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  const ModelIoEncoder encoder(model);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {std::make_shared<DoubleTensor>(testSamples(5, 4))});
  std::ostringstream context;
  he->save(context);
  struct Loader
  {
    const char* name;
    std::string saved;
    std::function<void(const std::string&)> load;
  };
  // Each entry pairs a complete saved form with the call that reads it from a path. The member
  // loaders work on a fresh model or a clone of the context, so the shared objects are never the
  // target of a load that fails halfway.
  const std::vector<Loader> loaders = {
      {"loadHeModelFromFile", savedBytes(model), [&](const std::string& p) { loadHeModelFromFile(*he, p); }},
      {"memberLoadFromFile", savedBytes(model), [&](const std::string& p) { TestLinearHe(*he).loadFromFile(p); }},
      {"loadIoEncoderFromFile", savedBytes(encoder), [&](const std::string& p) { loadIoEncoderFromFile(*he, p); }},
      {"loadEncryptedDataFromFile", savedBytes(data),
       [&](const std::string& p) { model.loadEncryptedDataFromFile(p); }},
      {"loadCTileFromFile", savedBytes(data.getBatch(0).getItem(0)->getTileByFlatIndex(0)),
       [&](const std::string& p) { loadCTileFromFile(*he, p); }},
      {"loadHeContextFromFile", context.str(), [](const std::string& p) { loadHeContextFromFile(p); }},
      {"contextLoadFromFile", context.str(), [&](const std::string& p) { he->clone()->loadFromFile(p); }},
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_truncated_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cut.bin").string();
  for (const Loader& loader : loaders) {
    const std::string& saved = loader.saved;
    // The checked form's magic and first block length, then the header: magic, version, class
    // name (length n + 1, its bytes), context id.
    std::istringstream nameLength(saved.substr(16, 4));
    // The 12 covers magic, version and the length field, and the final 4 the context id. For the
    // class name TestLinear the stored length is 11, counting the terminating zero, so the header
    // ends at 8 + 12 + 11 + 4 = 35.
    const std::size_t header = 8 + 12 + BinIoUtils::readUint32(nameLength) + 4;
    for (const std::size_t keep : {std::size_t(0), header, saved.size() / 2, saved.size() - 1}) {
      SCOPED_TRACE(std::string(loader.name) + " keeping " + std::to_string(keep) + " of " +
                   std::to_string(saved.size()) + " bytes");
      // The stream is a temporary that is destroyed at the end of this statement, which flushes
      // and closes the file before the loader opens it. Truncating on open matters too, since the
      // same path is reused for each cut.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << saved.substr(0, keep);
      const std::string text = errorOf<std::runtime_error>([&] { loader.load(path); });
      // An empty file has a message of its own with no sizes in it, so the parsing below would not
      // apply.
      if (keep == 0) {
        EXPECT_EQ(text, path + ": the file is empty");
        continue;
      }
      const std::string prefix =
          path + ": the file ends after " + std::to_string(keep) + " bytes, where reading needs at least ";
      // rfind with position 0 tests whether the text starts with the prefix. This has to be an
      // ASSERT, because the next line cuts the prefix off and parses a number from what remains.
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      const std::size_t wanted = std::stoull(text.substr(prefix.size()));
      // The size named must be more than the file has and no more than the whole form. When one
      // byte is missing, these two bounds leave a single answer: the full size.
      EXPECT_GT(wanted, keep);
      EXPECT_LE(wanted, saved.size());
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ModelPersistenceTest, RefusedSaves)
{
  const auto he = testMockup(16);
  // This model was never encoded, so there is nothing to write and save has to refuse.
  TestLinearHe fresh(*he);
  std::ostringstream out;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.save(out); }),
            "TestLinear has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
            "methods.");

  PlainModelHyperParams hp;
  // Debug mode is set on the plain model's hyper-parameters and reaches the HE model through
  // encode, which accepts it; only saving is refused.
  hp.debugMode = true;
  TestLinearHe debug(*he);
  debug.encode(*makeTestLinearPlain(persistenceContent(), hp), testProfile(*he, 4, 4));
  std::ostringstream debugOut;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { debug.save(debugOut); }),
            "HeModel.save: cannot save a model in debug mode.");
  EXPECT_TRUE(debugOut.str().empty()); // the form is written out only after the checks of its start
}

TEST(ModelPersistenceTest, LoadingIntoAnInitialisedModelIsRefused)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  const std::string bytes = savedBytes(model);
  TestLinearHe target(*he);
  std::istringstream first(bytes);
  target.load(first);
  // The first stream has been read to its end, so the second attempt needs its own stream over the
  // same bytes. Otherwise it could fail for lack of data instead of for the model's state.
  std::istringstream second(bytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(second); }),
            std::string("TestLinear has already been initialized") + PERSISTENCE_ALREADY_INITIALISED_FIX);
  // The model that refused keeps what it had.
  EXPECT_TRUE(target.isInitialized());
  EXPECT_EQ(persistedPredict(target, testSamples(3, 4)).getFlattened(),
            persistedPredict(model, testSamples(3, 4)).getFlattened());
}

TEST(ModelPersistenceTest, CorruptModelBodiesAreRefusedAndLeaveTheModelUninitialised)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  const auto plain = makeTestLinearPlain(persistenceContent());
  model.encode(*plain, testProfile(*he, 4, 4));
  // The rows are contents of saved forms, sealed with their check value to load.
  const std::string bytes = test::savedContent(savedBytes(model));

  // The offset of the first metadata count: header, profile, mode, two flags, hyper-parameters.
  test::ContentStream prefix;
  // Writing the leading fields again with the same save calls gives their total length, which
  // varies with the profile and the names, so the offset is measured rather than written as a
  // constant. The order must follow that of the model's saved form.
  model.saveHeader(prefix);
  model.getProfile().save(prefix);
  model.getMode().save(prefix);
  BinIoUtils::writeBool(prefix, false);
  BinIoUtils::writeBool(prefix, false);
  plain->getHyperParams().saveBin(prefix);
  const std::size_t countOffset = prefix.str().size();
  // If the layout changes, the test stops here instead of overwriting some other field and
  // reporting a misleading error.
  ASSERT_EQ(withCountAt(bytes, countOffset, 1), bytes); // the count of one input is there

  struct Row
  {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // 2^40 is 1099511627776, far above the limit of 100000, so the count has to be refused before
  // anything is sized by it. Cutting at countOffset + 20 keeps the 8-byte count and 12 bytes after
  // it. An empty error means that any exception will do, as the wording of a short read is not
  // fixed here.
  const std::vector<Row> rows = {
      {"count 2^40", withCountAt(bytes, countOffset, uint64_t(1) << 40),
       "The loaded value (1099511627776) is larger than the specified "
       "maximum (100000)."},
      {"truncated in the subclass's fields", bytes.substr(0, bytes.size() - 4), ""},
      {"truncated in the base body", bytes.substr(0, countOffset + 20), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestLinearHe target(*he);
    // Sealing the edited content again gives it a matching check value, so the load gets as far as
    // the fields themselves instead of stopping at the check.
    std::istringstream in(test::sealedForm(row.bytes));
    // With these exceptions on, a failed read on this stream throws at once instead of only
    // setting a flag.
    in.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    const std::string err = errorOf<std::exception>([&] { target.load(in); });
    if (row.error.empty())
      EXPECT_NE(err, "<no exception>");
    else
      EXPECT_EQ(err, row.error);
    // A failed load must leave no trace: a model half filled would count as initialised, or keep
    // metadata, and the later load into the same object would be refused or mixed with old values.
    EXPECT_FALSE(target.isInitialized());
    EXPECT_TRUE(target.getInputsHeTensorMetadata().empty());
    // A later load succeeds.
    std::istringstream good(test::sealedForm(bytes));
    target.load(good);
    EXPECT_TRUE(target.isInitialized());
  }
}

TEST(ModelPersistenceTest, EncoderRoundTripOnAContextLoadedElsewhere)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  const ModelIoEncoder encoder(model);
  const std::string encoderBytes = savedBytes(encoder);

  // The client's side: the context and the encoder travel as bytes.
  std::stringstream contextBytes;
  he->save(contextBytes);
  const std::shared_ptr<HeContext> client = loadHeContext(contextBytes);
  std::istringstream in(encoderBytes);
  const std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*client, in);
  // The addresses are compared, not the contents: the encoder must be bound to the very context it
  // was loaded with, since it encrypts and decrypts through that one.
  EXPECT_EQ(&loaded->getHeContext(), client.get());
  EXPECT_EQ(savedBytes(*loaded), encoderBytes);

  // The client encrypts, the server predicts, the client decrypts.
  const DoubleTensor x = testSamples(10, 4);
  EncryptedData travelled(*client);
  loaded->encodeEncrypt(travelled, {std::make_shared<DoubleTensor>(x)});
  // Ten samples in batches of four make three batches, the last one holding two samples.
  EXPECT_EQ(travelled.getNumBatches(), 3u);
  std::stringstream dataBytes;
  travelled.save(dataBytes);
  // The bytes were written under the client's context and are now read by the model, so the data
  // can be used with the server's context he, in which the outputs are created too.
  const std::shared_ptr<EncryptedData> received = model.loadEncryptedData(dataBytes);
  EncryptedData outputs(*he);
  model.predict(outputs, *received);
  std::stringstream outputBytes;
  outputs.save(outputBytes);
  const DoubleTensor y = *loaded->decryptDecodeOutput(*loadEncryptedData(*client, outputBytes));
  EXPECT_EQ(y.getFlattened(), persistedPredict(model, x).getFlattened());

  // Through the polymorphic loader too, and not as a model.
  std::istringstream again(encoderBytes);
  // Saveable::load picks the class from the saved header, whereas loadHeModel accepts only models
  // and names the right loader in its refusal. Each attempt reads from a stream of its own.
  EXPECT_EQ(Saveable::load(*client, again)->getClassNameImpl(), "ModelIoEncoder");
  std::istringstream asModel(encoderBytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadHeModel(*client, asModel); }),
            "Buffer holds a saved model encoder (ModelIoEncoder), not a model: load the encoder with "
            "load_io_encoder_from_file(context, file_name), or load_io_encoder(context, buffer) for the bytes that "
            "save_to_buffer wrote.");
}

// Every changed byte of a saved encoder is refused: a flipped bit (bit i % 8 of byte i) and an
// inverted byte at every position. Changed scale factors and shapes used to load and decrypt
// wrong numbers.
TEST(ModelPersistenceTest, EveryChangedByteOfASavedEncoderIsRefused)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  const std::string bytes = savedBytes(ModelIoEncoder(model));
  int total = 0;
  // Collects each mutant that loaded as position^mask, so one failure message lists them all
  // instead of stopping at the first.
  std::string loaded;
  int numLoaded = 0;
  // Header refusals explain themselves on standard error.
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (const unsigned mask : {1u << (i % 8), 0xffu}) {
      // Each mutant starts from the intact bytes and differs in one position. At i = 10 the masks
      // are 1 << 2 = 4 and 255, and neither is zero, so the byte does change.
      std::string mutant = bytes;
      mutant[i] = static_cast<char>(static_cast<unsigned char>(mutant[i]) ^ mask);
      std::istringstream in(mutant);
      ++total;
      if (errorOf<std::exception>([&] { loadIoEncoder(*he, in); }) == "<no exception>") {
        ++numLoaded;
        loaded += " " + std::to_string(i) + "^" + std::to_string(mask);
      }
    }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(numLoaded, 0) << numLoaded << " of " << total << " mutants of " << bytes.size()
                          << " bytes loaded:" << loaded;
  // Guards against a loop that ends early: with two mutants for each byte, a refusal count of zero
  // loads means something only if all of them were tried.
  EXPECT_EQ(total, 2 * static_cast<int>(bytes.size()));
}

// The form without check value (the implementation right after the header) is refused.
TEST(ModelPersistenceTest, AnEncoderSavedWithoutCheckValueIsRefused)
{
  const auto he = testMockup(16);
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(persistenceContent()), testProfile(*he, 4, 4));
  const ModelIoEncoder encoder(model);
  std::ostringstream old;
  // Writes the header and then the implementation directly, leaving out the sealing that the
  // encoder's own save adds, to get a form without a check value.
  encoder.saveHeader(old);
  encoder.getImpl()->save(old);
  std::istringstream in(old.str());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loadIoEncoder(*he, in); }),
            "ModelIoEncoder: the saved form has no check value: it was saved by an earlier release of this library, "
            "whose saved forms are no longer loaded; make it again and save it with this release");
}

TEST(ModelPersistenceTest, FixedBatchSizeIsNotSaved)
{
  const auto he = testMockup(16);
  TestLinearContent content = persistenceContent();
  // The fixed batch size needs both the size in the content and the flag in the hyper-parameters
  // below. The model and its encoder then report 4.
  content.batchSize = 4;
  PlainModelHyperParams hp;
  hp.modelSpecifiedFixedBatchSize = true;
  TestLinearHe model(*he);
  model.encode(*makeTestLinearPlain(content, hp), testProfile(*he, 8, 2));
  EXPECT_EQ(model.getRequirementForFixedBatchSize(), 4);
  const ModelIoEncoder encoder(model);
  EXPECT_EQ(encoder.getImpl()->getFixedBatchSize(), 4);

  std::istringstream encoderIn(savedBytes(encoder));
  // After a load the requirement is empty rather than 4, for the encoder as well as the model, so
  // code that runs on loaded objects cannot rely on it.
  EXPECT_EQ(loadIoEncoder(*he, encoderIn)->getImpl()->getFixedBatchSize(), std::nullopt);
  std::istringstream modelIn(savedBytes(model));
  EXPECT_EQ(loadHeModel(*he, modelIn)->getRequirementForFixedBatchSize(), std::nullopt);
}

TEST(ModelPersistenceTest, CorruptEncoderBodiesAreRefused)
{
  const auto he = testMockup(16);
  PlainModelHyperParams hp;
  // A trainable model with a fit batch size gives the encoder the optional fields that the edits
  // below aim at, and a second input for the labels.
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = 8;
  TestLinearHe model(*he);
  model.encodeEncrypt(*makeTestLinearPlain(persistenceContent(), hp), testProfile(*he, 4, 4, "Default", true));
  const ModelIoEncoder encoder(model);
  const std::string bytes = savedBytes(encoder);

  // A body inside frames of valid check values, as a crafted file holds it: the implementation's
  // own checks still refuse what it carries.
  const auto framed = [&](const std::string& body) {
    std::ostringstream out;
    encoder.saveHeader(out);
    ckks::Serialization::write(out, std::as_bytes(std::span<const char>(body.data(), body.size())),
                               ckks::ComprMode::none);
    return test::sealedForm(out.str());
  };
  const std::string implForm = savedBytes(*encoder.getImpl());
  // Proves that framed rebuilds exactly what the encoder's save writes. Without this, the rows
  // below might be refused for a faulty frame rather than for their content.
  ASSERT_EQ(framed(implForm), bytes);
  // The implementation's own form, edited as its content and sealed again.
  const std::string implBytes = test::savedContent(implForm);

  // Offsets in the implementation: its header, fitMode, the presence of the fit batch size and its
  // value.
  std::ostringstream prefix;
  encoder.getImpl()->saveHeader(prefix);
  // The two true flags stand for fit mode and for a fit batch size being present. The value
  // follows as a 4-byte integer, which is why the metadata count starts 4 bytes after it.
  BinIoUtils::writeBool(prefix, true);
  BinIoUtils::writeBool(prefix, true);
  const std::size_t fitBatchSizeOffset = prefix.str().size();
  const std::size_t countOffset = fitBatchSizeOffset + 4;

  std::string zeroFitBatchSize = implBytes;
  std::ostringstream zero;
  BinIoUtils::writeInt32(zero, 0);
  zeroFitBatchSize.replace(fitBatchSizeOffset, 4, zero.str());
  ASSERT_EQ(withCountAt(implBytes, countOffset, 2), implBytes); // two inputs: samples and labels

  // The first two rows edit the content and seal it again. The third leaves the implementation
  // intact and adds one byte after it inside the frame, so only a check that the body ends there
  // can notice it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {framed(test::sealedForm(withCountAt(implBytes, countOffset, uint64_t(1) << 40))),
       "The loaded value (1099511627776) is larger than the specified maximum "
       "(100000)."},
      {framed(test::sealedForm(zeroFitBatchSize)), "ModelIoEncoderImpl: the stored fit batch size 0 is below 1"},
      {framed(implForm + "x"), "The saved model encoder cannot be loaded: bytes follow the encoder's implementation"},
  };
  for (const auto& [corrupt, error] : rows) {
    SCOPED_TRACE(error);
    // Loading into an encoder that has an implementation keeps it.
    ModelIoEncoder target(model);
    // Comparing the pointer before and after shows that the failed load did not swap the
    // implementation for another, not even for one with equal content.
    const auto before = target.getImpl();
    std::istringstream in(corrupt);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }), error);
    EXPECT_EQ(target.getImpl(), before);
  }

  // An encoder body holding another object.
  ModelIoEncoder target(*he);
  std::istringstream in(framed(savedBytes(EncryptedData(*he))));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }),
            "Buffer holds saved encrypted data (EncryptedData) where a model encoder (ModelIoEncoder) belongs inside a "
            "saved object"
            ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
            "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).");
  EXPECT_EQ(target.getImpl(), nullptr);
}

} // namespace
} // namespace orvane::test
