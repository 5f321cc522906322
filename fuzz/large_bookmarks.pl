#!/usr/bin/perl
# Writes two bookmark files of just under 4 MiB into the folder given, each of which kept the
# property-list library busy for minutes:
#   colliding-keys.duck  150,000 distinct keys in one dictionary that all fall into one bucket
#                        of the library's key hash (djb2, 4,096 buckets);
#   entities.duck        a string of 1,000,000 "&lt;" entities.
use strict;
use warnings;

my $folder = shift or die "usage: $0 FOLDER\n";
my $head = qq(<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n)
  . "<key>Protocol</key><string>sftp</string><key>Hostname</key><string>h.example.org</string>\n";
my $tail = "</dict>\n</plist>\n";

sub write_file {
  my ($name, $body) = @_;
  open(my $out, '>', "$folder/$name") or die "$folder/$name: $!\n";
  binmode $out;
  print $out $head, $body, $tail;
  close $out or die "$folder/$name: $!\n";
}

# Six-character keys: any four-character prefix, then the two characters that bring the hash to
# bucket 0 (when some pair of them does). Only the hash modulo 4,096 matters, and each
# character multiplies it by 33 and adds its code.
my @characters = map { ord } ('0' .. '9', 'A' .. 'Z', 'a' .. 'z');
my %pair;
for my $a (@characters) {
  for my $b (@characters) { $pair{(33 * $a + $b) % 4096} //= chr($a) . chr($b); }
}
my @keys;
PREFIX: for my $w (@characters) {
  for my $x (@characters) {
    for my $y (@characters) {
      for my $z (@characters) {
        my $hash = 5381;
        $hash = ($hash * 33 + $_) % 4096 for ($w, $x, $y, $z);
        my $ending = $pair{(-$hash * 33 * 33) % 4096} // next;
        push @keys, chr($w) . chr($x) . chr($y) . chr($z) . $ending;
        last PREFIX if @keys == 150_000;
      }
    }
  }
}
write_file('colliding-keys.duck', join('', map { "<key>$_</key><true/>\n" } @keys));
write_file('entities.duck', '<key>Nickname</key><string>' . ('&lt;' x 1_000_000) . "</string>\n");
