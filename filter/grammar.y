%{
// Filter expression grammar. Every id is built with the qualifier word in
// force at its place, which is the word carried by the symbol just before it
// on the stack ($0); the "and", "or", "not" and "(" symbols copy that word so
// it reaches the ids after them.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

using namespace tressel;

int tressel_yylex(void);
static void tressel_yyerror(const char *msg) { tressel_syntax_error("%s", msg); }

static tressel_qualifiers qual(int h, int p, int d, int a) {
  return tressel_qualifiers{(uint8_t)h, (uint8_t)p, (uint8_t)d, (uint8_t)a};
}
%}

%define api.prefix {tressel_yy}

%union {
  int i;
  uint32_t u;
  char *s;
  uint8_t e[6];
  tressel_block blk;
  tressel_hbyte hb;
}

%token DST SRC OUTER INNER LINK IP SCTP TCP UDP ICMP IP6
%token HOST NET MASK PORT PORTRANGE PROTO L7PROTO DEVICE INTERFACE DIR
%token AND OR NOT VLAN MPLS GTP LOCAL REMOTE GEQ LEQ NEQ
%token <u> NUM
%token <s> ID HID HID6 QUOTED
%token <e> EID

%type <blk> null expr and or not paren term rterm head id nid pid qid other
%type <i> hqual pname dqual aqual relop
%type <u> pnum
%type <hb> hbyte

%destructor { tressel_node_free($$.n); } <blk>


%%
prog:     null expr             { g_parse.root = $2.n; }
        | null                  { }
        ;
null:     %empty                { $$.n = nullptr; $$.q = kEmptyQualifiers; }
        ;
expr:     term                  { $$ = $1; }
        | expr and term         { $$.n = tressel_node_and($1.n, $3.n); $$.q = $1.q; }
        | expr and id           { $$.n = tressel_node_and($1.n, $3.n); $$.q = $1.q; }
        | expr or term          { $$.n = tressel_node_or($1.n, $3.n); $$.q = $1.q; }
        | expr or id            { $$.n = tressel_node_or($1.n, $3.n); $$.q = $1.q; }
        ;
and:      AND                   { $$.n = nullptr; $$.q = $<blk>0.q; }
        ;
or:       OR                    { $$.n = nullptr; $$.q = $<blk>0.q; }
        ;
not:      NOT                   { $$.n = nullptr; $$.q = $<blk>0.q; }
        ;
paren:    '('                   { $$.n = nullptr; $$.q = $<blk>0.q; }
        ;
id:       nid                   { $$ = $1; }
        | pnum                  { $$.q = $<blk>0.q; $$.n = tressel_node_number($1, $$.q); }
        | paren pid ')'         { $$.n = $2.n; $$.q = $1.q; }
        ;
nid:      ID                    { $$.q = $<blk>0.q; $$.n = tressel_node_portrange($1, $$.q); }
        | HID '/' NUM           { $$.q = $<blk>0.q; $$.n = tressel_node_ipv4_net($1, nullptr, (int)$3, $$.q); }
        | HID MASK HID          { $$.q = $<blk>0.q; $$.n = tressel_node_ipv4_net($1, $3, 0, $$.q); }
        | HID                   { $$.q = $<blk>0.q; $$.n = tressel_node_ipv4_host($1, $$.q); }
        | HID6 '/' NUM          { $$.q = $<blk>0.q; $$.n = tressel_node_ipv6($1, (int)$3, $$.q); }
        | HID6                  { $$.q = $<blk>0.q; $$.n = tressel_node_ipv6($1, 128, $$.q); }
        | EID                   { $$.q = $<blk>0.q; $$.n = tressel_node_mac($1, $$.q); }
        | not id                { $$.n = tressel_node_negate($2.n); $$.q = $2.q; }
        ;
pid:      nid                   { $$ = $1; }
        | qid and id            { $$.n = tressel_node_and($1.n, $3.n); $$.q = $1.q; }
        | qid or id             { $$.n = tressel_node_or($1.n, $3.n); $$.q = $1.q; }
        ;
qid:      pnum                  { $$.q = $<blk>0.q; $$.n = tressel_node_number($1, $$.q); }
        | pid                   { $$ = $1; }
        ;
term:     rterm                 { $$ = $1; }
        | not term              { $$.n = tressel_node_negate($2.n); $$.q = $2.q; }
        ;
head:     hqual pname dqual aqual { $$.n = nullptr; $$.q = qual($1, $2, $3, $4); }
        | hqual pname dqual     { $$.n = nullptr; $$.q = qual($1, $2, $3, 0); }
        | hqual pname aqual     { $$.n = nullptr; $$.q = qual($1, $2, 0, $3); }
        | hqual pname PROTO     { $$.n = nullptr; $$.q = qual($1, $2, 0, TRESSEL_KIND_PROTO); }
        | hqual dqual aqual     { $$.n = nullptr; $$.q = qual($1, 0, $2, $3); }
        | hqual dqual           { $$.n = nullptr; $$.q = qual($1, 0, $2, 0); }
        | hqual aqual           { $$.n = nullptr; $$.q = qual($1, 0, 0, $2); }
        | hqual PROTO           { $$.n = nullptr; $$.q = qual($1, 0, 0, TRESSEL_KIND_PROTO); }
        | pname dqual aqual     { $$.n = nullptr; $$.q = qual(0, $1, $2, $3); }
        | pname dqual           { $$.n = nullptr; $$.q = qual(0, $1, $2, 0); }
        | pname aqual           { $$.n = nullptr; $$.q = qual(0, $1, 0, $2); }
        | pname PROTO           { $$.n = nullptr; $$.q = qual(0, $1, 0, TRESSEL_KIND_PROTO); }
        | dqual aqual           { $$.n = nullptr; $$.q = qual(0, 0, $1, $2); }
        | dqual                 { $$.n = nullptr; $$.q = qual(0, 0, $1, 0); }
        | aqual                 { $$.n = nullptr; $$.q = qual(0, 0, 0, $1); }
        | PROTO                 { $$.n = nullptr; $$.q = qual(0, 0, 0, TRESSEL_KIND_PROTO); }
        ;
rterm:    head id               { $$.n = $2.n; $$.q = $1.q; }
        | head LOCAL            { $$.n = tressel_node_local_remote(TRESSEL_KIND_LOCAL, $1.q); $$.q = $1.q; }
        | head REMOTE           { $$.n = tressel_node_local_remote(TRESSEL_KIND_REMOTE, $1.q); $$.q = $1.q; }
        | paren expr ')'        { $$.n = $2.n; $$.q = $1.q; }
        | L7PROTO ID            { $$.n = tressel_node_l7proto($2, 0); $$.q = kEmptyQualifiers; }
        | L7PROTO pnum          { $$.n = tressel_node_l7proto(nullptr, $2); $$.q = kEmptyQualifiers; }
        | DEVICE ID             { $$.n = tressel_node_device($2, 0); $$.q = kEmptyQualifiers; }
        | DEVICE pnum           { $$.n = tressel_node_device(nullptr, $2); $$.q = kEmptyQualifiers; }
        | INTERFACE ID          { $$.n = tressel_node_interface($2, 0); $$.q = kEmptyQualifiers; }
        | INTERFACE pnum        { $$.n = tressel_node_interface(nullptr, $2); $$.q = kEmptyQualifiers; }
        | pname                 { $$.n = tressel_node_protocol($1); $$.q = kEmptyQualifiers; }
        | hbyte relop pnum      {
                                  $$.n = tressel_node_relation($2, $1.proto, $1.offset, $1.mask, $3);
                                  $$.q = kEmptyQualifiers;
                                }
        | other                 { $$ = $1; }
        | ID QUOTED             { $$.n = tressel_node_custom_string($1, $2); $$.q = kEmptyQualifiers; }
        | ID pnum               { $$.n = tressel_node_custom_number($1, $2); $$.q = kEmptyQualifiers; }
        ;
hqual:    OUTER                 { $$ = TRESSEL_HDR_OUTER; }
        | INNER                 { $$ = TRESSEL_HDR_INNER; }
        ;
pname:    LINK                  { $$ = TRESSEL_PROTO_LINK; }
        | IP                    { $$ = TRESSEL_PROTO_IP; }
        | SCTP                  { $$ = TRESSEL_PROTO_SCTP; }
        | TCP                   { $$ = TRESSEL_PROTO_TCP; }
        | UDP                   { $$ = TRESSEL_PROTO_UDP; }
        | ICMP                  { $$ = TRESSEL_PROTO_ICMP; }
        | IP6                   { $$ = TRESSEL_PROTO_IP6; }
        ;
dqual:    SRC                   { $$ = TRESSEL_DIR_SRC; }
        | DST                   { $$ = TRESSEL_DIR_DST; }
        | SRC OR DST            { $$ = TRESSEL_DIR_SRC_OR_DST; }
        | DST OR SRC            { $$ = TRESSEL_DIR_SRC_OR_DST; }
        | SRC AND DST           { $$ = TRESSEL_DIR_SRC_AND_DST; }
        | DST AND SRC           { $$ = TRESSEL_DIR_SRC_AND_DST; }
        ;
aqual:    HOST                  { $$ = TRESSEL_KIND_HOST; }
        | NET                   { $$ = TRESSEL_KIND_NET; }
        | PORT                  { $$ = TRESSEL_KIND_PORT; }
        | PORTRANGE             { $$ = TRESSEL_KIND_PORTRANGE; }
        ;
other:    VLAN pnum             { $$.n = tressel_node_vlan(1, $2); $$.q = kEmptyQualifiers; }
        | VLAN                  { $$.n = tressel_node_vlan(0, 0); $$.q = kEmptyQualifiers; }
        | MPLS pnum             { $$.n = tressel_node_mpls(1, $2); $$.q = kEmptyQualifiers; }
        | MPLS                  { $$.n = tressel_node_mpls(0, 0); $$.q = kEmptyQualifiers; }
        | GTP                   { $$.n = tressel_node_gtp(); $$.q = kEmptyQualifiers; }
        ;
hbyte:    pname '[' pnum ']'    { $$.proto = $1; $$.offset = $3; $$.mask = 255; }
        | pname '[' pnum ']' '&' pnum { $$.proto = $1; $$.offset = $3; $$.mask = $6 & 0xff; }
        ;
relop:    '>'                   { $$ = TRESSEL_OP_GT; }
        | GEQ                   { $$ = TRESSEL_OP_GE; }
        | '='                   { $$ = TRESSEL_OP_EQ; }
        | LEQ                   { $$ = TRESSEL_OP_LE; }
        | '<'                   { $$ = TRESSEL_OP_LT; }
        | NEQ                   { $$ = TRESSEL_OP_NE; }
        ;
pnum:     NUM                   { $$ = $1; }
        | paren pnum ')'        { $$ = $2; }
        ;
%%
