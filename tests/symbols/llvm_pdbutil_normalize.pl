#!/usr/bin/perl
# Turns `llvm-pdbutil dump -modules -symbols -publics -l` output into the
# record lines of pdb_dump (see PdbDump.cpp), so that the two can be compared
# after sorting. Lines that llvm-pdbutil prints under modules without a debug
# stream repeat another module's lines and are left out.
use strict;
use warnings;

my %procKinds = map { $_ => 1 } qw(S_LPROC32 S_GPROC32 S_LPROC32_ID S_GPROC32_ID S_LPROC32_DPC S_LPROC32_DPC_ID);
my $section = '';
my $module = -1;
my %noStream;
my $file = '';
my $pendingKind = '';
my $pendingName = '';
my %procAt;
my @publics;
my @out;

while (my $line = <STDIN>) {
    $line =~ s/\r?\n$//;
    if ($line =~ /^\s*(Modules|Lines|Symbols|Public Symbols)\s*$/) {
        $section = $1;
        $module = -1;
        next;
    }
    if ($line =~ /^\s*Mod (\d{4}) \|/) {
        $module = $1 + 0;
        $file = '';
        next;
    }
    if ($section eq 'Modules') {
        $noStream{$module} = 1 if $line =~ /debug stream: 65535,/;
    } elsif ($section eq 'Lines') {
        next if $module < 0 || $noStream{$module};
        if ($line =~ /^(\S.*?)\s+\((?:MD5|SHA1|SHA256|None|no checksum)[^)]*\)\s*$/) {
            $file = $1;
        } elsif ($line =~ /^\(unknown file name offset \d+\)/) {
            $file = '';
        } elsif ($line =~ /^\s+([0-9A-F]{4}):[0-9A-F]{8}-[0-9A-F]{8}, line\/addr entries/) {
            $section = 'Lines';
            our $segment = hex($1);
        } elsif ($line =~ /^\s+\d+ [0-9A-F]{8}/) {
            our $segment;
            while ($line =~ /(\d+) ([0-9A-F]{8})/g) {
                push @out, sprintf("L %04X:%08X %u %s", $segment, hex($2), $1, $file);
            }
        }
    } elsif ($section eq 'Symbols') {
        if ($line =~ /^\s*\d+ \| (S_\w+) \[size = \d+\] `(.*)`\s*$/) {
            ($pendingKind, $pendingName) = ($1, $2);
        } elsif ($line =~ /^\s*\d+ \| /) {
            $pendingKind = '';
        } elsif ($pendingKind ne '' && $line =~ /addr = (\d+):(\d+), code size = (\d+)/) {
            if ($procKinds{$pendingKind}) {
                push @out, sprintf("F %u %04X:%08X %u %s", $module, $1, $2, $3, $pendingName);
                $procAt{"$1:$2"} = 1;
            }
            $pendingKind = '';
        }
    } elsif ($section eq 'Public Symbols') {
        if ($line =~ /^\s*\d+ \| S_PUB32 \[size = \d+\] `(.*)`\s*$/) {
            $pendingName = $1;
            $pendingKind = 'S_PUB32';
        } elsif ($pendingKind eq 'S_PUB32' && $line =~ /flags = (.*), addr = (\d+):(\d+)\s*$/) {
            my ($flags, $seg, $off) = ($1, $2, $3);
            push @publics, [$seg, $off, $pendingName] if $flags =~ /\bfunction\b/ && $seg != 0;
            $pendingKind = '';
        }
    }
}
for my $p (@publics) {
    my ($seg, $off, $name) = @$p;
    push @out, sprintf("P %04X:%08X %s", $seg, $off, $name) unless $procAt{($seg + 0) . ':' . ($off + 0)} || $procAt{"$seg:$off"};
}
print "$_\n" for @out;
