/*
 * Helpers for the commands: opening a command's one PACKAGE argument, reading a small whole file
 * within the launcher's blob limit, and writing an edit plan. The plan is written as its rewritten
 * head, then the rest of the kept bytes copied from the source, then the tail pieces, and
 * committed last.
 */
#include "CommandSupport.h"

#include "PackageTrailer.h"

namespace qpk {

InputFile PackageArgument(const Arguments& args, const char* command) {
    if (args.positional.size() != 1) throw UsageError(std::string(command) + " needs PACKAGE");
    return InputFile(args.positional[0]);
}

Bytes ReadWholeFile(const std::string& path, const char* what) {
    InputFile file(path);
    // The size is checked before anything is read, so an oversized file is never loaded; after the
    // check the size fits in size_t.
    if (file.Size() > static_cast<std::uint64_t>(trailer::kMaxBlobSize))
        throw Failure(std::string(what) + " " + path + " is over the launcher's limit of 20 MiB");
    return file.Read(0, static_cast<std::size_t>(file.Size()));
}

void WritePlan(InputFile& file, const EditPlan& plan, const std::string& path, Streams streams) {
    const auto output = OpenOutput(path, streams, file.Mode());
    const Bytes head = PlannedHead(file, plan);
    output->Write(head.data(), head.size());
    // Copies from the end of the head up to plan.keep unchanged; plan.keep must be at least
    // head.size(), since the subtraction is unsigned.
    output->Append(file, head.size(), plan.keep - head.size());
    for (const Bytes& piece : plan.tail) output->Write(piece.data(), piece.size());
    output->Commit();
}

}  // namespace qpk
