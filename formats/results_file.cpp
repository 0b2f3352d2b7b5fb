#include "formats/results_file.h"

#include "formats/text_file.h"

namespace bp {

void PrintResults(std::FILE* out, const Network& net) {
    for (int P = 1; P < net.dims.nPatterns; ++P) {
        std::fprintf(out, "%f ", static_cast<double>(P));
        for (int J = 0; J < net.dims.nOutputNodes; ++J) std::fprintf(out, "%f ", net.Out2[P][J]);
        std::fprintf(out, "%f\n", net.PatternID[P]);
    }
}

bool WriteResults(const std::string& szResults, const Network& net, std::FILE* console, const char* programe) {
    File file = OpenForWriting(szResults);
    if (!file) {
        std::fprintf(console, " %s:  Can't write file %s \n", programe, szResults.c_str());
        PrintResults(console, net);
        return true;
    }
    PrintResults(file.get(), net);
    if (CloseWritten(std::move(file))) return true;
    std::fprintf(console, " %s:  Can't write file %s \n", programe, szResults.c_str());
    return false;
}

}  // namespace bp
