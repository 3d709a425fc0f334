// The plain anti-money-laundering model: the propagation against the fixture's numpy reference,
// the checks of its settings and CSV content, and its use through the PlainModel interface.

#include "AmlTestUtils.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace orvane::test {
namespace {

// linearOfOneWeight returns the content of a test model of another type.
TestLinearContent linearOfOneWeight()
{
  TestLinearContent c;
  // One weight is enough, as the model serves only as the wrong type in CompareWeights, where the
  // cast fails before its content could matter.
  c.weights = {1.0};
  return c;
}

// Column 0 of the reference table holds the input risks and column 1 + t the risks after t
// iterations, so the case of zero iterations reads column 1. Each count needs its own model, since
// the number of iterations is a setting fixed at initialisation.
TEST(AmlPlainTest, FitEqualsTheReferenceForZeroToThreeIterations)
{
  struct Graph
  {
    std::string name;
    int accounts;
  };
  for (const Graph& graph : {Graph{"small", 5}, Graph{"large", 150}}) {
    const DoubleTensor table = amlReference(graph.name);
    // The row count is asserted first because the loop over the accounts indexes the table by
    // account.
    ASSERT_EQ(table.getDimSize(0), graph.accounts);
    for (int iterations = 0; iterations <= 3; ++iterations) {
      SCOPED_TRACE(graph.name + ", " + std::to_string(iterations) + " iterations");
      const auto plain = makeAmlPlain(amlHyperParams(AML_FIXTURE_DELTA, iterations, graph.accounts),
                                      amlFixtureText(graph.name + ".csv"));
      const DoubleTensor risks = amlPlainFit(*plain, amlReferenceRow(table, 0));
      // An odd count ends as a column, an even one as a row.
      const std::vector<int> shape =
          iterations % 2 == 1 ? std::vector<int>{graph.accounts, 1, 1} : std::vector<int>{1, graph.accounts, 1};
      // The values below are read flat, and flat position i is account i in a row as well as in a
      // column. A wrong layout would pass unnoticed without this check of the shape.
      ASSERT_EQ(risks.getShape(), shape);
      for (int i = 0; i < graph.accounts; ++i)
        EXPECT_NEAR(risks.getFlattened()[i], table.at(i, 1 + iterations), 1e-12) << "account " << i;
    }
  }
}

// Checks single rules of the propagation on accounts whose result can be worked out by hand. In
// one iteration an account keeps (1 - delta) of its risk and takes delta times the weighted risks
// of the accounts that send to it.
TEST(AmlPlainTest, PropagationRules)
{
  const DoubleTensor table = amlReference("large");
  const DoubleTensor input = amlReferenceRow(table, 0);
  const double delta = AML_FIXTURE_DELTA;
  // Account 7 of the large graph only sends: it keeps (1 - delta)^t of its risk.
  for (int t = 1; t <= 3; ++t) {
    const auto plain = makeAmlPlain(amlHyperParams(delta, t, 150), amlFixtureText("large.csv"));
    // The flat index finds account 7 in both layouts: t = 1 and t = 3 end as a column, t = 2 as a
    // row. Nothing flows into the account, so only repeated multiplication separates the two sides
    // and the tolerance can be close to rounding error.
    EXPECT_NEAR(amlPlainFit(*plain, input).getFlattened()[7], std::pow(1 - delta, t) * table.at(7, 0), 1e-15);
  }
  // The pair 3 -> 11 appears twice: the later amount counts.
  const auto large = makeAmlPlain(amlHyperParams(delta, 1, 150), amlFixtureText("large.csv"));
  // Transfers are kept by source and then by destination, which leaves one place for a pair. A
  // repeated row therefore overwrites the amount and does not add to it.
  EXPECT_EQ(large->getTransactions().at(3).at(11), 650);

  // Small graph: account 1 receives 100 from account 0 and 0 from account 2, so it takes delta
  // times account 0's risk; account 3 receives nothing.
  const auto small = makeAmlPlain(amlHyperParams(delta, 1, 5), amlFixtureText("small.csv"));
  DoubleTensor r({1, 5, 1});
  // The values are the risks of accounts 0 to 4 in order. They all differ, so taking the risk of
  // the wrong account would change the results below.
  r.init({0.9, 0.4, 0.2, 0.7, 0.1});
  const DoubleTensor out = amlPlainFit(*small, r);
  // Account 0 supplies everything account 1 receives, so its weight is 1 and the transfer of 0 has
  // no effect. The account is the first index because one iteration ends as a column.
  EXPECT_NEAR(out.at(1, 0, 0), (1 - delta) * 0.4 + delta * 0.9, 1e-15);
  // The risks are not scaled back up: an account without incoming transfers simply loses the delta
  // part of its risk.
  EXPECT_NEAR(out.at(3, 0, 0), (1 - delta) * 0.7, 1e-15);

  // Without a file there are no transfers: every iteration multiplies by 1 - delta.
  const auto empty = makeAmlPlain(amlHyperParams(0.25, 2, 5), "");
  EXPECT_TRUE(empty->getTransactions().empty());
  const DoubleTensor twice = amlPlainFit(*empty, r);
  // Two iterations end as a row, so the account is the second index here. Account 0, for example,
  // goes from 0.9 to 0.675 and then to 0.50625.
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(twice.at(0, i, 0), 0.75 * 0.75 * r.at(0, i, 0), 1e-15);
}

// The third dimension of the input counts rows of risks for the same accounts. They must be added
// up before the propagation, and nothing of one fit may reach the next.
TEST(AmlPlainTest, FitSumsTheRiskRowsAndStartsAgainEachTime)
{
  const auto plain = makeAmlPlain(amlHyperParams(0.5, 2, 5), amlFixtureText("small.csv"));
  DoubleTensor two({1, 5, 2});
  DoubleTensor sum({1, 5, 1});
  for (int i = 0; i < 5; ++i) {
    two.at(0, i, 0) = 0.1 * i;
    two.at(0, i, 1) = 0.3 - 0.05 * i;
    // Account 2, for example, has 0.2 in both rows and so 0.4 in the sum.
    sum.at(0, i, 0) = two.at(0, i, 0) + two.at(0, i, 1);
  }
  // The comparison is exact. It can hold because the sum above adds the same two doubles per
  // account, after which both fits run the same arithmetic.
  EXPECT_EQ(amlPlainFit(*plain, two).getFlattened(), amlPlainFit(*plain, sum).getFlattened());
  const PlainModel::Tensors summed = plain->preprocess({std::make_shared<const DoubleTensor>(two)});
  EXPECT_EQ(summed.at(0)->getShape(), (std::vector<int>{1, 5, 1}));

  // A second fit trains on its own inputs.
  AmlPlain model(*plain);
  // Both inputs have the same sum and the propagation is linear, so an input left over from the
  // first fit would show as doubled risks after the second.
  model.fit({std::make_shared<const DoubleTensor>(two)});
  model.fit({std::make_shared<const DoubleTensor>(sum)});
  EXPECT_EQ(model.getRisks().getFlattened(), amlPlainFit(*plain, sum).getFlattened());

  EXPECT_EQ(assertConditionOf([&] { plain->preprocess({}); }), "inputs.size() == 1");
  // The tensor holds 4 accounts where the model was set up for 5; the account dimension has to
  // match exactly.
  EXPECT_EQ(assertConditionOf([&] {
              plain->preprocess({std::make_shared<const DoubleTensor>(DoubleTensor({1, 4, 1}))});
            }),
            "allRisks.getShape().at(1) == numAccounts");
}

// One row of the table of settings and contents.
struct AmlInitCase
{
  std::string name;
  // The defaults are settings the model accepts, so a row of the table can leave out its trailing
  // fields. Refused cases stop at the error message.
  double delta = 0.5;
  // A floating-point number, like the setting itself, so that the table can hold fractions, NaN
  // and values beyond 32 bits.
  double iterations = 1;
  int accounts = 5;
  std::string csv;
  // The test opens one stream for each name, all with the same text. An empty list stands for a
  // model without a transfer file, and the text is then not used.
  std::vector<std::string> fileNames = {"t.csv"};
  /// The error message; empty when the model is accepted.
  std::string error;
  /// For an accepted model: the iterations read and one transfer expected (source, destination,
  /// amount), or source -1 for none.
  int expectedIterations = 1;
  int source = -1, destination = -1, amount = -1;
};

// Runs every row of the table through init on a new model. A refused row must give the complete
// message, including the value at fault and the advice, so any change of wording in the model has
// to be repeated in the pieces below.
TEST(AmlPlainTest, SettingsAndContentTable)
{
  const std::string deltaMsg = "Anti-money laundering: aml_delta must lie in [0, 1], ";
  const std::string deltaEnd = " given: set a value within it";
  // Ends just before the number of columns; the rows append it with a full stop.
  const std::string columnsMsg = "Anti-money laundering: the transfer CSV file must have 3 columns (source account "
                                 "ID, destination account ID, amount); line 1 holds ";
  const std::string txMsg = "Anti-money laundering: invalid transfer. Source account ID: ";
  const std::string rowMsg = "Anti-money laundering: line ";
  const std::string lineEnd = " of the transfer CSV file)";
  const std::string amountFix = "Amounts must be 0 or more: give the transfer's amount as a non-negative number";
  const std::string negativeFix = "Account IDs run from 0 to num_accounts - 1; an ID is negative: number the accounts "
                                  "from 0";
  // Holds only for an offending ID of 5 with 5 accounts: the advice of 6 is that ID plus one,
  // worked out from the refused transfer alone.
  const std::string accountsFix = "Account IDs run from 0 to num_accounts - 1 = 4 (num_accounts is 5): set "
                                  "num_accounts to 6 or more, the largest account ID plus one";
  const std::string fileLargest =
      " of the transfer CSV file; its largest account ID is 7, so num_accounts must be 8 or "
      "more)";
  const std::string rowEnd = ", which is not a finite number within the 32-bit integer range";
  const std::string fractionMsg = "Illegal CSV file: line ";
  const std::string idFix = " is not an integer: account IDs are whole numbers, from 0 to num_accounts - 1: write the "
                            "account's ID in base 10 (such as 0 or 42)";
  const std::string amountUnitFix = " is not an integer: amounts are whole units: write every amount in the smallest "
                                    "unit, for example in cents (350 for 3.50); scaling all amounts alike leaves the "
                                    "risks unchanged";
  const std::string itMsg = "Anti-money laundering: aml_iterations must be a finite number within the 32-bit integer "
                            "range, ";
  const std::string itCountMsg = "Anti-money laundering: aml_iterations must be 0 or more, ";
  const std::string itEnd = " given: set a number of iterations, 0 or more";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order within a row is name, delta, iterations, accounts, text, file names, error, then the
  // expected iterations and transfer. Both ends of the delta range are accepted. NaN has its own
  // rows because it compares false with every bound, so a check written as "below 0 or above 1"
  // would let it through.
  const std::vector<AmlInitCase> cases = {
      {"delta 0", 0, 1, 5, "0,1,5\n", {"t.csv"}, "", 1, 0, 1, 5},
      {"delta 1", 1, 1, 5, "0,1,5\n", {"t.csv"}, "", 1, 0, 1, 5},
      {"delta 1.5", 1.5, 1, 5, "0,1,5\n", {"t.csv"}, deltaMsg + "1.5" + deltaEnd},
      {"delta -0.1", -0.1, 1, 5, "0,1,5\n", {"t.csv"}, deltaMsg + "-0.1" + deltaEnd},
      {"delta NaN", nan, 1, 5, "0,1,5\n", {"t.csv"}, deltaMsg + "nan" + deltaEnd},
      {"numAccounts 0",
       0.5,
       1,
       0,
       "",
       {},
       "Anti-money laundering: num_accounts is 0: set num_accounts to the number of accounts, 1 or more"},
      {"numAccounts -3",
       0.5,
       1,
       -3,
       "",
       {},
       "Anti-money laundering: num_accounts is -3: set num_accounts to the number of accounts, 1 or more"},
      {"2 columns", 0.5, 1, 5, "0,1\n1,2\n", {"t.csv"}, columnsMsg + "2."},
      {"4 columns", 0.5, 1, 5, "0,1,2,3\n", {"t.csv"}, columnsMsg + "4."},
      {"rows of different widths",
       0.5,
       1,
       5,
       "0,1,2\n0,1\n",
       {"t.csv"},
       "Illegal CSV file: all rows must have the same number of columns: line 2 holds 2 values, line 1 holds 3; give "
       "every row as many values as the first"},
      {"a blank line before a row",
       0.5,
       1,
       5,
       "0,1,2\n\n0,1,3\n",
       {"t.csv"},
       "Illegal CSV file: line 2 is blank; blank lines may only end the file"},
      // A whole number however written is read; a fraction is refused, not truncated.
      {"3.0, 1e0 and 7.00 read as 3, 1 and 7", 0.5, 1, 5, "3.0,1e0,7.00\n", {"t.csv"}, "", 1, 3, 1, 7},
      {"fractional source", 0.5, 1, 5, "1.5,2,3\n", {"t.csv"}, fractionMsg + "1, column 1: the cell \"1.5\"" + idFix},
      {"fractional source near the next",
       0.5,
       1,
       5,
       "0,1,2\n1.9,2,3\n",
       {"t.csv"},
       fractionMsg + "2, column 1: the cell \"1.9\"" + idFix},
      {"fractional destination",
       0.5,
       1,
       5,
       "1,-0.5,3\n",
       {"t.csv"},
       fractionMsg + "1, column 2: the cell \"-0.5\"" + idFix},
      {"fractional amount",
       0.5,
       1,
       5,
       "1,2,3.5\n",
       {"t.csv"},
       fractionMsg + "1, column 3: the cell \"3.5\"" + amountUnitFix},
      {"amount below 1",
       0.5,
       1,
       5,
       "1,2,0.4\n",
       {"t.csv"},
       fractionMsg + "1, column 3: the cell \"0.4\"" + amountUnitFix},
      {"repeated pair keeps the last", 0.5, 1, 5, "0,1,5\n0,1,9\n", {"t.csv"}, "", 1, 0, 1, 9},
      {"negative amount",
       0.5,
       1,
       5,
       "0,1,5\n2,3,-4\n",
       {"t.csv"},
       txMsg + "2. Destination account ID: 3. Amount: -4. " + amountFix + " (line 2" + lineEnd},
      {"negative ID",
       0.5,
       1,
       5,
       "-1,1,5\n",
       {"t.csv"},
       txMsg + "-1. Destination account ID: 1. Amount: 5. " + negativeFix + " (line 1" + lineEnd},
      {"ID equal to numAccounts",
       0.5,
       1,
       5,
       "0,5,5\n7,1,2\n",
       {"t.csv"},
       txMsg + "0. Destination account ID: 5. Amount: 5. " + accountsFix + " (line 1" + fileLargest},
      {"NaN value",
       0.5,
       1,
       5,
       "0,1,5\n1,nan,2\n",
       {"t.csv"},
       rowMsg + "2, column 2 of the transfer CSV file holds nan" + rowEnd},
      {"infinite amount",
       0.5,
       1,
       5,
       "0,1,inf\n",
       {"t.csv"},
       rowMsg + "1, column 3 of the transfer CSV file holds inf" + rowEnd},
      {"amount beyond 32 bits",
       0.5,
       1,
       5,
       "0,1,3e9\n",
       {"t.csv"},
       rowMsg + "1, column 3 of the transfer CSV file holds 3e+09" + rowEnd},
      {"ID below the 32-bit range",
       0.5,
       1,
       5,
       "-3e9,1,2\n",
       {"t.csv"},
       rowMsg + "1, column 1 of the transfer CSV file holds -3e+09" + rowEnd},
      {"amlIterations 2.7 gives 2", 0.5, 2.7, 5, "", {}, "", 2},
      {"amlIterations 0.5, the default, gives 0", 0.5, 0.5, 5, "", {}, "", 0},
      {"amlIterations 3.0", 0.5, 3.0, 5, "", {}, "", 3},
      {"amlIterations 0", 0.5, 0, 5, "", {}, "", 0},
      {"amlIterations -1", 0.5, -1, 5, "", {}, itCountMsg + "-1" + itEnd},
      {"amlIterations -0.5", 0.5, -0.5, 5, "", {}, itCountMsg + "-0.5" + itEnd},
      {"amlIterations NaN", 0.5, nan, 5, "", {}, itMsg + "nan" + itEnd},
      {"amlIterations beyond 32 bits", 0.5, 1e10, 5, "", {}, itMsg + "1e+10" + itEnd},
      {"two files",
       0.5,
       1,
       5,
       "0,1,5\n",
       {"a.csv", "b.csv"},
       "Anti-money laundering reads its transfers from one CSV file, 2 were given: give one file"},
      {"a JSON file",
       0.5,
       1,
       5,
       "{}",
       {"t.json"},
       "Anti-money laundering reads its transfers from a CSV file, a .json file was given"},
  };
  for (const AmlInitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlainModel::Streams streams;
    for (std::size_t i = 0; i < c.fileNames.size(); ++i)
      streams.push_back(std::make_shared<std::istringstream>(c.csv));
    AmlPlain model;
    // Wrapped in a lambda so that the same call serves the refused cases, where its message is
    // captured, and the accepted ones, where an exception fails the test.
    const auto init = [&] { model.init(amlHyperParams(c.delta, c.iterations, c.accounts), streams, c.fileNames); };
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(init), c.error);
      // A refused model is not initialised and holds nothing of the content.
      EXPECT_FALSE(model.isInitialized());
      EXPECT_TRUE(model.getTransactions().empty());
      // The remaining checks read settings that only an accepted model holds.
      continue;
    }
    init();
    // The count is truncated towards zero, so 2.7 gives 2 and 0.5 gives 0. The sign is checked on
    // the value as given: -0.5 is refused although truncation would make it 0.
    EXPECT_EQ(model.getNumIterations(), c.expectedIterations);
    EXPECT_EQ(model.getDelta(), c.delta);
    // A source of -1 marks a row that expects no transfer; at() would throw for it.
    if (c.source >= 0) {
      EXPECT_EQ(model.getTransactions().at(c.source).at(c.destination), c.amount);
    }
  }

  // The refusals are std::invalid_argument (malformed CSV text is the reader's std::runtime_error).
  EXPECT_THROW(makeAmlPlain(amlHyperParams(1.5, 1, 5), ""), std::invalid_argument);
  // The text "nan" passes the CSV reader as a number, and it is the model that refuses it, which
  // decides the exception type.
  EXPECT_THROW(makeAmlPlain(amlHyperParams(0.5, 1, 5), "0,1,nan\n"), std::invalid_argument);
  EXPECT_THROW(AmlPlain::validateTransactionData(5, 0, 1, -1), std::invalid_argument);
}

// Reading transfers must be all or nothing: the new graph may take the place of the old one only
// after its last row was checked.
TEST(AmlPlainTest, ReadTransactionsReplacesTheGraphOnlyWhenEveryRowIsValid)
{
  auto model = makeAmlPlain(amlHyperParams(0.5, 1, 5), "0,1,5\n");
  // The first row is valid and the second names account 9 of 5. A graph filled in place would
  // already hold 1 -> 2 when the exception is thrown.
  std::istringstream bad("1,2,3\n4,9,1\n");
  EXPECT_THROW(model->readTransactions(bad), std::invalid_argument);
  EXPECT_EQ(model->getTransactions(), (AmlPlain::Transactions{{0, {{1, 5}}}}));
  std::istringstream good("1,2,3\n4,0,1\n");
  model->readTransactions(good);
  // The new graph replaces the old one without merging, so the transfer 0 -> 1 is gone.
  EXPECT_EQ(model->getTransactions(), (AmlPlain::Transactions{{1, {{2, 3}}}, {4, {{0, 1}}}}));
}

TEST(AmlPlainTest, PlainModelInterface)
{
  const auto model = makeAmlPlain(amlHyperParams(0.5, 3, 5), "0,1,5\n2,1,3\n");
  EXPECT_EQ(model->getClassName(), "AmlPlain");
  const std::vector<PlainTensorMetadata> metadata = model->getInputsPlainTensorMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  // The -1 leaves the number of risk rows open, in the batch dimension 2; only the number of
  // accounts is fixed.
  EXPECT_EQ(metadata[0].getShape(), (std::vector<int>{1, 5, -1}));
  EXPECT_EQ(metadata[0].getBatchDim(), 2);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              model->predict({std::make_shared<const DoubleTensor>(DoubleTensor({1, 5, 1}))});
            }),
            "PlainModel.predict: the anti-money-laundering model does not predict: it computes the accounts' risks "
            "when it is fitted; call fit instead");

  const auto predictMode = std::make_shared<AmlPlain>();
  PlainModelHyperParams hp = amlHyperParams(0.5, 1, 5);
  // Takes the model out of fit mode. Initialisation still succeeds, and the refusal comes only
  // when the metadata of the inputs is asked for.
  hp.trainable = false;
  predictMode->init(hp, {}, {});
  EXPECT_EQ(assertConditionOf([&] { predictMode->getInputsPlainTensorMetadata(); }), "isFitMode()");

  const auto he = testMockup(16, 2);
  EXPECT_NE(std::dynamic_pointer_cast<Aml>(model->getEmptyHeModel(*he)), nullptr);
}

TEST(AmlPlainTest, CompareWeights)
{
  const auto model = makeAmlPlain(amlHyperParams(0.5, 1, 5), "0,1,5\n");
  DoubleTensor r({1, 5, 1});
  r.init({0.1, 0.2, 0.3, 0.4, 0.5});
  AmlPlain a(*model);
  a.fit({std::make_shared<const DoubleTensor>(r)});
  // Copied after the fit, so it carries the trained risks and the error printed below is exactly
  // 0.
  AmlPlain b(a);
  testing::internal::CaptureStdout();
  a.compareWeights(b, true, 1e-12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mean squared error of HE compared to plain: 0\n");

  DoubleTensor shifted(r);
  // Account 2 neither sends nor receives, so with delta 0.5 its trained risk moves by 0.5 * 0.01 =
  // 0.005 and the other accounts stay equal. The mean squared error is then 0.005 * 0.005 / 5 =
  // 5e-6, below the 1e-4 given next, so the exception does not come from comparing that figure
  // with the tolerance.
  shifted.at(0, 2, 0) += 0.01;
  b.fit({std::make_shared<const DoubleTensor>(shifted)});
  testing::internal::CaptureStdout();
  EXPECT_THROW(a.compareWeights(b, false, 1e-4), std::runtime_error);
  // Ends the capture and drops the text; googletest allows one capture of stdout at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_NO_THROW(a.compareWeights(b, false, 0.1));

  // Another shape (a row against a column) and another model type.
  AmlPlain even(*makeAmlPlain(amlHyperParams(0.5, 2, 5), "0,1,5\n"));
  even.fit({std::make_shared<const DoubleTensor>(r)});
  // The tolerance of 1 is larger than any difference between these risks, so only the shapes, {5,
  // 1, 1} against {1, 5, 1}, can cause the refusal.
  EXPECT_THROW(a.compareWeights(even, false, 1), std::invalid_argument);
  EXPECT_THROW(a.compareWeights(*makeTestLinearPlain(linearOfOneWeight()), false, 1), std::bad_cast);
}

// The transfers come out ordered by source and then destination, whatever their order in the CSV
// text: 3 -> 1 is given first and printed last.
TEST(AmlPlainTest, DebugPrint)
{
  const auto model = makeAmlPlain(amlHyperParams(0.25, 1, 5), "3,1,7\n0,4,2\n0,2,9\n");
  std::ostringstream out;
  model->debugPrint("title", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "AmlPlain title:\nPlain model in fit mode (trainable=True, verbose=False)\n"
                       "Delta: 0.25\nTransactions data:\nSource\t\tDestination\t\tAmount\n"
                       "0\t\t2\t\t9\n0\t\t4\t\t2\n3\t\t1\t\t7\n");
  std::ostringstream none;
  model->debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

// The factory is given only settings and a file name and has to find the model type itself.
TEST(AmlPlainTest, FactoryPicksItForTheFixtureOnly)
{
  for (const std::string graph : {"small", "large"}) {
    SCOPED_TRACE(graph);
    // Must match the fixtures: a smaller number makes their account IDs invalid, as the last check
    // of this test shows.
    const int n = graph == "small" ? 5 : 150;
    const std::shared_ptr<PlainModel> model =
        PlainModel::create(amlHyperParams(0.3, 2, n), {amlFixtureDir() + "/" + graph + ".csv"});
    ASSERT_NE(std::dynamic_pointer_cast<AmlPlain>(model), nullptr);
    EXPECT_EQ(model->getClassName(), "AmlPlain");
    const std::vector<std::shared_ptr<PlainModel>> types = PlainModel::getAllModelTypes();
    // A type registered twice would be counted twice here.
    EXPECT_EQ(std::count_if(types.begin(), types.end(),
                            [](const auto& t) { return std::dynamic_pointer_cast<AmlPlain>(t) != nullptr; }),
              1);
  }
  // Too few accounts for the fixture's IDs: no type accepts it, and the reason of the kind its
  // settings mark (num_accounts) is the answer, naming the transfer.
  const std::string msg = errorOf<std::runtime_error>(
      [&] { PlainModel::create(amlHyperParams(0.3, 2, 4), {amlFixtureDir() + "/small.csv"}); });
  // Searching backwards from position 0 can match only at the start, so this tests the prefix: the
  // file's path, then the model's own reason.
  EXPECT_EQ(msg.rfind(amlFixtureDir() + "/small.csv: Anti-money laundering: invalid transfer.", 0), 0u) << msg;
}

} // namespace
} // namespace orvane::test
