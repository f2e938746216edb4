/*
 * Runs one fuzz input as a sequence of operations on three metrics objects, each held beside a
 * model of what it must contain. A step takes an operation and a slot from the input; Step then
 * reads the arguments, calls the library and brings the model in line, and the getters are
 * compared with the model around it. Sends go through CheckSend, which judges them by the model as
 * it stands before the call. The byte reader and the step clock serve all steps, so the order in
 * which bytes are read decides what an input means.
 */
#include "session.h"

#include "failure.h"
#include "fuzzer_clock.h"
#include "getter_checks.h"
#include "metric_model.h"
#include "metric_rules.h"
#include "send_checks.h"

#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qel::fuzzing {
namespace {

using DomainType = CVXMetricsw::DomainType;
using TimeUnitType = CVXMetricsw::TimeUnitType;

constexpr int slotCount = 3;
// Bounds the work one input can cause; bytes left after this many steps are not read.
constexpr int maxSteps = 400;

// An object and the model it is compared with; whatever changes one must change the other before
// the next check. The object starts under the absorbing policy, and a default model has to
// describe exactly that, since Run compares the two before the first step.
struct CSlot {
    std::unique_ptr<CVXMetricsw> object = std::make_unique<CVXMetricsw>(false);
    CMetricModel model;
};

class CSession {
public:
    explicit CSession(CByteReader& input) : input(input) {}

    // Every slot's getters are checked before the first step and after the
    // last. A step changes the slot it acts on, which is checked after it;
    // after a copy or an assignment every slot is. Objects are independent,
    // so another slot changes only by a fault, and a slot is checked again
    // before a step acts on it unless it was checked after the step before:
    // whatever a fault changed is seen before anything can send, copy, change
    // or destroy it, or at the end. A send thus finds its slot checked in the
    // state it sends.
    // What is handed over outside a send is found before the next send
    // (CheckSend) or at the end.
    void Run()
    {
        // The clock is shared by all inputs and may still stand at a late step of the one before;
        // without this the same bytes could meet different times.
        fuzzerClock.SetStep(0);
        CheckEverySlot();
        // One bit for each slot. After a step on slot 1 it is 1 << 1 = 2: a next step on slot 2
        // finds 2 & 4 = 0 and checks that slot first, while another step on slot 1 finds 2 & 2 set
        // and goes straight on.
        unsigned checked = everySlot; // the slots checked since the last step
        for (int step = 0; step < maxSteps && !input.AtEnd(); ++step) {
            fuzzerClock.SetStep(step);
            // The remainder gives every byte a meaning: a slot byte of 7 selects 7 % 3 = 1. Both
            // bytes come before the operation's own arguments. AtEnd is asked only between steps,
            // so a step that has begun may ask for more than the input still holds.
            const std::uint8_t operation = input.ReadByte() % operationCount;
            const int index = input.ReadByte() % slotCount;
            if ((checked & (1u << index)) == 0) {
                CheckSlot(index);
            }
            Step(operation, slots[index]);
            // These two involve a second slot, the source. Checking all of them shows at once
            // whether the source was changed, or whether the copy differs from it.
            if (operation == copyConstruct || operation == assign) {
                CheckEverySlot();
                checked = everySlot;
            } else {
                CheckSlot(index);
                checked = 1u << index;
            }
        }
        CheckEverySlot();
        REQUIRE(messaging::TakeSentMessages().empty(), "something was handed over outside a send");
    }

private:
    // The lowest slotCount bits: (1 << 3) - 1 = 7.
    static constexpr unsigned everySlot = (1u << slotCount) - 1;

    void CheckSlot(int index) const { CheckGetters(*slots[index].object, slots[index].model); }

    void CheckEverySlot() const
    {
        for (const CSlot& slot : slots) {
            CheckGetters(*slot.object, slot.model);
        }
    }

    // Carries out one operation on the object and then on its model. Arguments are read into
    // locals first, so the object and the model get the same values and the bytes are taken in a
    // fixed order. `object` is what the slot holds on entry; construct and copyConstruct replace
    // it, so it must not be used after them.
    void Step(std::uint8_t operation, CSlot& slot)
    {
        CVXMetricsw& object = *slot.object;
        CMetricModel& model = slot.model;
        switch (operation) {
        case construct:
            Construct(slot);
            break;
        case setSystem: {
            const std::u16string text = input.ReadText();
            Quietly("SetSystem", [&] { object.SetSystem(text); });
            // The model does its own cut from the whole text instead of asking the object, or a
            // wrong cut in the library would be copied into the expectation.
            AssignCut(model.system, text, maxSystemLength);
            break;
        }
        case setInstance: {
            const std::u16string text = input.ReadText();
            Quietly("SetInstance", [&] { object.SetInstance(text); });
            AssignCut(model.instance, text, maxInstanceLength);
            break;
        }
        case setContext: {
            const std::u16string text = input.ReadText();
            Quietly("SetContext", [&] { object.SetContext(text); });
            AssignCut(model.context, text, maxContextLength);
            break;
        }
        case setGroupContact: {
            const std::u16string text = input.ReadText();
            Quietly("SetGroupContact", [&] { object.SetGroupContact(text); });
            AssignCut(model.groupContact, text, maxGroupContactLength);
            break;
        }
        case setHostName: {
            const std::u16string text = input.ReadText();
            Quietly("SetHostName", [&] { object.SetHostName(text); });
            AssignCut(model.hostName, text, maxHostNameLength);
            break;
        }
        case setWorker: {
            const std::u16string text = input.ReadText();
            Quietly("SetWorker", [&] { object.SetWorker(text); });
            // With a limit of 30, a text of 40 units keeps 30, but only 29 if the units at index
            // 29 and 30 are a surrogate pair.
            AssignCut(model.worker, text, maxWorkerLength);
            break;
        }
        case setDateTimeText: {
            const std::u16string text = input.ReadText();
            Quietly("SetDateTime(text)", [&] { object.SetDateTime(text); });
            // Kept whole, as no limit applies here. An empty text counts as no date-time: a
            // document sent from this model is then expected to carry the clock's time.
            model.dateTime = text;
            break;
        }
        case setDateTimeValue: {
            // One set of values gives both the library's date-time and the text expected of it, so
            // the model does not depend on the library's own formatting.
            const CDateTimeValues values = input.ReadDateTime();
            Quietly("SetDateTime(CVXDateTimew)", [&] { object.SetDateTime(values.Make()); });
            model.dateTime = values.Text();
            break;
        }
        case setDomain: {
            // The number is not confined to the catalogue's 1 to 23; the model keeps it as it is,
            // so the object must hold on to a value outside as well.
            const std::int32_t domain = input.ReadInt32();
            Quietly("SetDomain", [&] { object.SetDomain(static_cast<DomainType>(domain)); });
            model.domain = domain;
            break;
        }
        case setCountValue: {
            const double count = input.ReadDouble();
            Quietly("SetCountValue", [&] { object.SetCountValue(count); });
            // Kept unrounded. The three decimals come in only when a document is compared, through
            // CountText.
            model.countValue = count;
            break;
        }
        case setTimeUnit: {
            const std::int32_t unit = input.ReadInt32();
            Quietly("SetTimeUnit", [&] { object.SetTimeUnit(static_cast<TimeUnitType>(unit)); });
            model.timeUnit = unit;
            break;
        }
        case setUseExceptions: {
            const bool useExceptions = input.ReadBool();
            Quietly("SetUseExceptions", [&] { object.SetUseExceptions(useExceptions); });
            // From here on, this decides whether failing sends, domain conversions and elapsed
            // times are expected to throw or to return.
            model.useExceptions = useExceptions;
            break;
        }
        case addDataPair: {
            // Two statements, because C++ leaves the order of evaluating call arguments open: with
            // both reads inside one call, key and value could change places between compilers.
            // Nothing is cut here; the model gets the same whole texts as the object.
            const std::u16string key = input.ReadText();
            const std::u16string value = input.ReadText();
            Quietly("AddDataPair", [&] { object.AddDataPair(key, value); });
            model.AddDataPair(key, value);
            break;
        }
        case removeDataPair: {
            const std::u16string key = input.ReadText();
            Quietly("RemoveDataPair", [&] { object.RemoveDataPair(key); });
            model.RemoveDataPair(key);
            break;
        }
        case removeAllDataPairs:
            Quietly("RemoveAllDataPairs", [&] { object.RemoveAllDataPairs(); });
            model.dataPairs.clear();
            break;
        case mark:
            Quietly("Mark", [&] { object.Mark(); });
            // Only the fact is kept, not the time, so GetElapsedTime can tell whether a failure is
            // due but not which duration is right.
            model.marked = true;
            break;
        // The model is left as it is, so the check after the step also requires that a send
        // changes nothing the getters show. The `false` makes the document's count match the
        // model's; for sendMetricsTime `true` accepts any count the store can take, as the elapsed
        // time is not predicted.
        case sendMetricsValue:
            CheckSend(model, model.useExceptions, false, [&] { return object.SendMetricsValue(); });
            break;
        case sendMetricsTime:
            CheckSend(model, model.useExceptions, true, [&] { return object.SendMetricsTime(); });
            break;
        case copyConstruct: {
            // The source may be the slot itself: on slot 1, a byte of 4 gives 4 % 3 = 1. The copy
            // is therefore finished in a local before the move below destroys the slot's old
            // object.
            const CSlot& source = slots[input.ReadByte() % slotCount];
            std::unique_ptr<CVXMetricsw> copy;
            Quietly("copy constructor", [&] { copy = std::make_unique<CVXMetricsw>(*source.object); });
            slot.model = source.model;
            slot.object = std::move(copy);
            break;
        }
        // Unlike copyConstruct this keeps the slot's object and overwrites its contents, so
        // leftovers of the old state would show in the getters. Where the source is the slot
        // itself, it exercises self-assignment.
        case assign: {
            const CSlot& source = slots[input.ReadByte() % slotCount];
            Quietly("assignment", [&] { object = *source.object; });
            slot.model = source.model;
            break;
        }
        // Works on no slot; the slot chosen for the step is still checked afterwards and must be
        // unchanged.
        case sendOneShot:
            SendOneShot();
            break;
        case getElapsedTime:
            GetElapsedTime(object, model);
            break;
        case convertDomain:
            ConvertDomain(object, model);
            break;
        default:
            break;
        }
    }

    // Replaces the slot's object with one made by one of nine constructor forms, and its model
    // with one filled from the same arguments.
    void Construct(CSlot& slot)
    {
        const std::uint8_t form = input.ReadByte() % 9;
        // All arguments are read whatever the form, so changing only the form byte leaves the
        // meaning of the bytes after it alone.
        const CMetricArguments a = ReadArguments(input);
        const DomainType d = a.Domain();
        const CVXDateTimew dateTime = a.dateTimeValue.Make();
        // Only the forms that take a CVXDateTimew write it as text.
        const std::u16string dateTimeValueText =
            form == 3 || form == 6 || form == 8 ? a.dateTimeValue.Text() : std::u16string();
        std::unique_ptr<CVXMetricsw> made;
        // Filled while the slot still has its old model. It holds what an earlier construct or
        // one-shot send left behind, so SetModel and SetEmptyModel have to overwrite every field.
        CMetricModel& model = spareModel;
        Quietly("constructor", [&] {
            // Each case pairs a constructor with its expectation. An empty date-time stands for a
            // form that takes none, and the last argument of SetModel tells whether the form takes
            // a host name and a worker.
            switch (form) {
            case 0:
                made = std::make_unique<CVXMetricsw>(a.useExceptions);
                SetEmptyModel(model, a.useExceptions);
                break;
            case 1:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, a.useExceptions);
                SetModel(model, a, u"", false);
                break;
            case 2:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, a.dateTimeText, a.useExceptions);
                SetModel(model, a, a.dateTimeText, false);
                break;
            case 3:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.countValue, dateTime, a.useExceptions);
                SetModel(model, a, dateTimeValueText, false);
                break;
            case 4:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, a.useExceptions);
                SetModel(model, a, u"", true);
                break;
            case 5:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, a.dateTimeText,
                                                     a.useExceptions);
                SetModel(model, a, a.dateTimeText, true);
                break;
            case 6:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.groupContact,
                                                     a.hostName, a.worker, a.countValue, dateTime, a.useExceptions);
                SetModel(model, a, dateTimeValueText, true);
                break;
            // This form and the next put the date-time before the count and the group contact
            // after it. In this one both are texts, so exchanging them would still compile and
            // only show up as getter mismatches.
            case 7:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, a.dateTimeText,
                                                     a.countValue, a.groupContact, a.hostName, a.worker,
                                                     a.useExceptions);
                SetModel(model, a, a.dateTimeText, true);
                break;
            default:
                made = std::make_unique<CVXMetricsw>(d, a.system, a.instance, a.context, dateTime, a.countValue,
                                                     a.groupContact, a.hostName, a.worker, a.useExceptions);
                SetModel(model, a, dateTimeValueText, true);
                break;
            }
        });
        // Destroys the slot's previous object. The model follows directly, since the two must
        // match by the check after the step.
        slot.object = std::move(made);
        // The slot's old model becomes the spare, its room kept for the next.
        std::swap(slot.model, spareModel);
    }

    // Sends through one of the six static forms, without an object. The policy comes from the
    // arguments, not from a slot, and spareModel describes the metric the library has to build for
    // itself.
    void SendOneShot()
    {
        const std::uint8_t form = input.ReadByte() % 6;
        const CMetricArguments a = ReadArguments(input);
        const DomainType d = a.Domain();
        // Made outside the lambdas: an exception thrown in there would be taken by RunSend for a
        // failed send.
        const CVXDateTimew dateTime = a.dateTimeValue.Make();
        switch (form) {
        case 0:
            // The model has to be complete before CheckSend, which works out from it whether the
            // send must succeed before making the send.
            SetModel(spareModel, a, a.dateTimeText, true);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, a.dateTimeText, a.useExceptions);
            });
            break;
        case 1:
            SetModel(spareModel, a, a.dateTimeValue.Text(), true);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, dateTime, a.useExceptions);
            });
            break;
        case 2:
            // No date-time is passed, so the document must carry the clock's.
            SetModel(spareModel, a, u"", true);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.hostName,
                                                a.worker, a.countValue, a.useExceptions);
            });
            break;
        case 3:
            // The same metric as in form 0, passed in the other argument order, so both must lead
            // to the same document contents.
            SetModel(spareModel, a, a.dateTimeText, true);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.dateTimeText, a.countValue,
                                                a.groupContact, a.hostName, a.worker, a.useExceptions);
            });
            break;
        case 4:
            // This form takes neither host name nor worker, hence `false`: the values read for
            // them must not appear in the document.
            SetModel(spareModel, a, u"", false);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, a.groupContact, a.countValue,
                                                a.useExceptions);
            });
            break;
        default:
            SetModel(spareModel, a, a.dateTimeValue.Text(), true);
            CheckSend(spareModel, a.useExceptions, false, [&] {
                return CVXMetricsw::SendMetrics(d, a.system, a.instance, a.context, dateTime, a.countValue,
                                                a.groupContact, a.hostName, a.worker, a.useExceptions);
            });
            break;
        }
    }

    // Before Mark() the elapsed time fails: an exception under the rethrowing
    // policy, 0 under the absorbing one.
    static void GetElapsedTime(const CVXMetricsw& object, const CMetricModel& model)
    {
        try {
            const double elapsed = object.GetElapsedTime();
            if (model.marked) {
                // An infinity would pass the comparison with zero alone, so finiteness is asked
                // for separately.
                REQUIRE(std::isfinite(elapsed) && elapsed >= 0.0, "GetElapsedTime gave " + std::to_string(elapsed));
            } else {
                REQUIRE(!model.useExceptions, "GetElapsedTime before Mark() did not throw");
                REQUIRE(elapsed == 0.0, "GetElapsedTime before Mark() gave " + std::to_string(elapsed));
            }
        } catch (const CVXExceptionw& failure) {
            REQUIRE(model.useExceptions && !model.marked,
                    "GetElapsedTime threw " + Quoted(Utf8(failure.GetMessage())));
            REQUIRE(!failure.GetMessage().empty(), "GetElapsedTime threw without a message");
        } catch (...) {
            Fail("GetElapsedTime threw something other than CVXExceptionw");
        }
    }

    // Converts a number to a name and a name to a number, each against the fuzzer's own catalogue.
    // The object matters only for its policy: a value outside must throw under the rethrowing one
    // and give an empty name or 0 under the absorbing one.
    void ConvertDomain(CVXMetricsw& object, const CMetricModel& model)
    {
        const std::int32_t domain = input.ReadInt32();
        const std::u16string name = input.ReadText();
        const std::u16string wantedName = CatalogueName(domain);
        try {
            const std::u16string got = object.GetDomainName(static_cast<DomainType>(domain));
            // Returning is right for a known value, or for an unknown one under the absorbing
            // policy. For 24, one past the last domain, wantedName is empty: with exceptions on,
            // getting here is a failure; with them off, the next check requires an empty name.
            REQUIRE(!wantedName.empty() || !model.useExceptions, "GetDomainName of a value outside did not throw");
            REQUIRE(SameText(got, wantedName),
                    "GetDomainName(" + std::to_string(domain) + ") gave " + Quoted(Utf8(got)));
        } catch (const CVXExceptionw& failure) {
            REQUIRE(wantedName.empty() && model.useExceptions,
                    "GetDomainName threw " + Quoted(Utf8(failure.GetMessage())));
        } catch (...) {
            Fail("GetDomainName threw something other than CVXExceptionw");
        }
        // 0 can stand for an unknown name because the catalogue starts at 1.
        const std::int32_t wantedValue = CatalogueValue(name);
        try {
            const std::int32_t got = object.GetDomainFromName(name);
            REQUIRE(wantedValue != 0 || !model.useExceptions, "GetDomainFromName of an unknown name did not throw");
            REQUIRE(got == wantedValue, "GetDomainFromName(" + Quoted(Utf8(name)) + ") gave " + std::to_string(got));
        } catch (const CVXExceptionw& failure) {
            REQUIRE(wantedValue == 0 && model.useExceptions,
                    "GetDomainFromName threw " + Quoted(Utf8(failure.GetMessage())));
        } catch (...) {
            Fail("GetDomainFromName threw something other than CVXExceptionw");
        }
    }

    // Not owned; the reader must outlive the session. All decoding goes through it, each read
    // going on where the last one stopped.
    CByteReader& input;
    // A model filled for a constructor or a one-shot send, kept with its room.
    CMetricModel spareModel;
    // Built anew for each session, so no object or model carries over from one input to the next.
    CSlot slots[slotCount];
};

} // namespace

void RunSession(CByteReader& input)
{
    CSession session(input);
    session.Run();
}

} // namespace qel::fuzzing
