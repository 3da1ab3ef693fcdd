// The band's certificate authority of the tests, as a program: reads the answer of the
// bridge's "bridge/certificate-request" command (a file, or "-" for standard input) and
// writes the signed certificate bundle (one line of JSON) to standard output. The authority's
// keys live in <authority folder>, made there on the first call, so later bundles (renewals)
// chain to the same root. Tests only.
//
//   test_pki_bundle <authority folder> <answer file|-> [--namespace N] [--role R]
//                   [--not-after UNIX-SECONDS]
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "test_support/test_pki.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: test_pki_bundle <authority folder> <answer file|-> [--namespace N] "
                 "[--role R] [--not-after UNIX-SECONDS]\n";
    return 2;
  }
  morvel_test_support::TestPki::BundleSpec spec;
  for (int at = 3; at + 1 < argc; at += 2) {
    const std::string_view option = argv[at];
    const std::string value = argv[at + 1];
    if (option == "--namespace") {
      spec.namespace_ = value;
    } else if (option == "--role") {
      spec.role = value;
    } else if (option == "--not-after") {
      spec.not_after = std::strtoll(value.c_str(), nullptr, 10);
    } else {
      std::cerr << "test_pki_bundle: unknown option " << option << "\n";
      return 2;
    }
  }
  std::ostringstream answer_text;
  if (std::string_view(argv[2]) == "-") {
    answer_text << std::cin.rdbuf();
  } else {
    std::ifstream in(argv[2], std::ios::binary);
    answer_text << in.rdbuf();
  }
  const std::string answer = answer_text.str();
  const auto pki = morvel_test_support::TestPki::in_folder(argv[1]);
  const std::string bundle = pki.bundle_for_request(answer, spec);
  if (bundle.empty()) {
    std::cerr << "test_pki_bundle: the answer holds no readable certificate request\n";
    return 1;
  }
  std::cout << bundle << "\n";
  return 0;
}
